#pragma once
// Marks the symbols that the shared library exports; everything else is hidden.
#define QV_EXPORT __attribute__((visibility("default")))
