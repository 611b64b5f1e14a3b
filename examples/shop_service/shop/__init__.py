"""A small FastAPI-style shop service used as the bundled sample project."""
