// Keeps the support libraries non-empty while they have no other source.
