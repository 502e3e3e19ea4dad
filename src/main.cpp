#include <malloc.h>

#include "app.hpp"

int main() {
  // A fixed threshold, so every large block (a long queue's text, its entries while
  // they are read) goes back to the system when freed. glibc's own threshold rises
  // past the first such block freed, and the next ones then stay in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  quelp::run();
}
