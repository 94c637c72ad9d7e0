#pragma once
// Marks the symbols that the shared library exports; everything else is hidden.
#define QV_EXPORT __attribute__((visibility("default")))
// Keeps a member of an exported class inside the library (test hooks).
#define QV_HIDDEN __attribute__((visibility("hidden")))
