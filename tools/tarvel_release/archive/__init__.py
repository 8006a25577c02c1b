"""The product archive: checking a 7z archive, and making one from a folder."""
