// Test doubles live in src/.
