// Filled in by the notes work.
