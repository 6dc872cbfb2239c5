/* Chaining values of BLAKE3 tree nodes, for hashing one input on several threads: each thread
   hashes whole subtrees and the caller joins them up to the root. Plain hashing (no key). */
#ifndef TOLVANE_BLAKE3_TREE_H
#define TOLVANE_BLAKE3_TREE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chaining value of the subtree over the `len` bytes at `input` (len >= 1), whose first chunk is
   chunk number `first_chunk` of the whole input. The subtree must be a node of the whole tree and
   not its root: a power-of-two number of chunks starting at a multiple of that number, or such a
   start and the end of the input. */
void tolvane_blake3_subtree_cv(const uint8_t *input, size_t len, uint64_t first_chunk,
                               uint8_t cv[32]);

/* Chaining value of the parent node whose children's chaining values are `children` (left then
   right); with `root`, the first 32 bytes of the root's output, which is the digest. */
void tolvane_blake3_parent_cv(const uint8_t children[64], bool root, uint8_t cv[32]);

#ifdef __cplusplus
}
#endif

#endif
