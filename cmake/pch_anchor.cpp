// Compiled only to produce the precompiled headers the other targets reuse.
