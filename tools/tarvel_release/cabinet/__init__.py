"""Microsoft Cabinets: reading the header, checking that the stub can expand one, and running the cabinet writer."""
