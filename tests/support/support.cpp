// Keeps the support library non-empty while it has only header-only fixtures.
