"""Client SDK of the Vantorel platform API (local stand-in)."""
