"""Cabinets: the header, whether the stub can expand one, and the cabinet writer's driver."""
