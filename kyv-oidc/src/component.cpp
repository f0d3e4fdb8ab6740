// Component anchor; real sources sit beside it.
