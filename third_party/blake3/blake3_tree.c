/* Built on the library's internal compression functions (blake3_impl.h), which pick the widest
   SIMD form the processor has, as the library's own hasher does. */
#include "blake3_tree.h"

#include <string.h>

#include "blake3_impl.h"

/* Chunks whose chaining values are computed at once, then joined: 2 KiB of them on the stack. */
#define BATCH_CHUNKS 64

/* One chunk of 1 to BLAKE3_CHUNK_LEN bytes, the last one of the input when it is not full. */
static void chunk_cv(const uint8_t *input, size_t len, uint64_t counter, uint8_t out[32]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  uint8_t flags = CHUNK_START;
  while (len > BLAKE3_BLOCK_LEN) {
    blake3_compress_in_place(cv, input, BLAKE3_BLOCK_LEN, counter, flags);
    flags = 0;
    input += BLAKE3_BLOCK_LEN;
    len -= BLAKE3_BLOCK_LEN;
  }
  uint8_t last[BLAKE3_BLOCK_LEN] = {0};
  memcpy(last, input, len);
  blake3_compress_in_place(cv, last, (uint8_t)len, counter, flags | CHUNK_END);
  store_cv_words(out, cv);
}

/* At most BATCH_CHUNKS chunks: all chunk values with SIMD, then one level of parents at a time.
   Pairing neighbours level by level and carrying an odd last one up gives the tree's own shape
   (left subtrees whole powers of two). */
static void batch_cv(const uint8_t *input, size_t len, uint64_t first_chunk, uint8_t out[32]) {
  uint8_t cvs[BATCH_CHUNKS * BLAKE3_OUT_LEN];
  uint8_t next[BATCH_CHUNKS / 2 * BLAKE3_OUT_LEN];
  const uint8_t *inputs[BATCH_CHUNKS];
  size_t full = len / BLAKE3_CHUNK_LEN;
  for (size_t i = 0; i < full; ++i) inputs[i] = input + i * BLAKE3_CHUNK_LEN;
  if (full > 0) {
    blake3_hash_many(inputs, full, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, first_chunk, true, 0,
                     CHUNK_START, CHUNK_END, cvs);
  }
  size_t n = full;
  if (len > full * BLAKE3_CHUNK_LEN) {
    chunk_cv(input + full * BLAKE3_CHUNK_LEN, len - full * BLAKE3_CHUNK_LEN, first_chunk + full,
             cvs + full * BLAKE3_OUT_LEN);
    n += 1;
  }
  while (n > 1) {
    size_t pairs = n / 2;
    for (size_t i = 0; i < pairs; ++i) inputs[i] = cvs + 2 * i * BLAKE3_OUT_LEN;
    blake3_hash_many(inputs, pairs, 1, IV, 0, false, PARENT, 0, 0, next);
    if (n % 2 == 1) memcpy(next + pairs * BLAKE3_OUT_LEN, cvs + (n - 1) * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    n = pairs + n % 2;
    memcpy(cvs, next, n * BLAKE3_OUT_LEN);
  }
  memcpy(out, cvs, BLAKE3_OUT_LEN);
}

void tolvane_blake3_subtree_cv(const uint8_t *input, size_t len, uint64_t first_chunk,
                               uint8_t cv[32]) {
  if (len <= (size_t)BATCH_CHUNKS * BLAKE3_CHUNK_LEN) {
    batch_cv(input, len, first_chunk, cv);
    return;
  }
  /* The left subtree: the largest power-of-two number of chunks that leaves at least one byte. */
  size_t left = (size_t)round_down_to_power_of_2((len - 1) / BLAKE3_CHUNK_LEN) * BLAKE3_CHUNK_LEN;
  uint8_t children[2 * BLAKE3_OUT_LEN];
  tolvane_blake3_subtree_cv(input, left, first_chunk, children);
  tolvane_blake3_subtree_cv(input + left, len - left, first_chunk + left / BLAKE3_CHUNK_LEN,
                            children + BLAKE3_OUT_LEN);
  tolvane_blake3_parent_cv(children, false, cv);
}

void tolvane_blake3_parent_cv(const uint8_t children[64], bool root, uint8_t cv[32]) {
  uint32_t words[8];
  memcpy(words, IV, sizeof words);
  /* With ROOT, this is the first output block's first half: the 32-byte digest. */
  blake3_compress_in_place(words, children, BLAKE3_BLOCK_LEN, 0, PARENT | (root ? ROOT : 0));
  store_cv_words(cv, words);
}
