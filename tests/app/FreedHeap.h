// For children that act after exit() has destroyed the program's objects: takes the freed heap
// back and fills it with a pattern, as later code would, so that a read of a destroyed object
// shows.
#pragma once

#include <cstdlib>
#include <cstring>

// Kept here, so the blocks stay taken.
inline void *volatile g_reusedHeap[4096];

inline void reuseFreedHeap()
{
    int n = 0;
    for (size_t size = 16; size <= 8192 && n < 4096; size += 16) {
        for (int i = 0; i < 8 && n < 4096; ++i) {
            void *block = malloc(size);
            if (block)
                memset(block, 'Z', size);
            g_reusedHeap[n++] = block;
        }
    }
}
