// Keeps the engine library non-empty until its first module lands; delete it then.
