// libbench_alloc_count.so: preloaded into a relay (rcpd, socat), counts the
// heap calls it makes and shows the counts in the shared page of
// alloc_page.h, at the path named by BENCH_ALLOC_OUT. Every call is passed
// on to the C library's allocator; nothing is changed but the counting.
//
// Calls made before the page is mapped (the dynamic loader's and the
// libraries' start-up) are counted in a private copy that the page takes
// over. The reader arms the caller log when the interesting part begins:
// the return addresses of the first calls after it tell where they come from.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "alloc_page.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

alloc_page g_early;
alloc_page *g_page = &g_early;

void count(size_t bytes, void *caller) {
  alloc_page *p = g_page;
  __atomic_add_fetch(&p->allocs, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&p->bytes, bytes, __ATOMIC_RELAXED);
  if (__atomic_load_n(&p->armed, __ATOMIC_RELAXED) == 0) return;
  const uint32_t i = __atomic_fetch_add(&p->noted, 1, __ATOMIC_RELAXED);
  if (i < ALLOC_PAGE_CALLERS) p->callers[i] = reinterpret_cast<uintptr_t>(caller);
}

void count_free(void *block) {
  if (block != nullptr) __atomic_add_fetch(&g_page->frees, 1, __ATOMIC_RELAXED);
}

__attribute__((constructor)) void map_page() {
  const char *path = getenv("BENCH_ALLOC_OUT");
  if (path == nullptr) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  void *m = MAP_FAILED;
  if (ftruncate(fd, ALLOC_PAGE_SIZE) == 0) {
    m = mmap(nullptr, ALLOC_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (m == MAP_FAILED) return;
  alloc_page *page = static_cast<alloc_page *>(m);
  memcpy(page, &g_early, sizeof g_early);
  page->pid = uint32_t(getpid());
  page->magic = ALLOC_PAGE_MAGIC;
  g_page = page;
}

}  // namespace

extern "C" {

void *malloc(size_t n) {
  count(n, __builtin_return_address(0));
  return __libc_malloc(n);
}

void *calloc(size_t k, size_t n) {
  count(k * n, __builtin_return_address(0));
  return __libc_calloc(k, n);
}

void *realloc(void *block, size_t n) {
  if (block != nullptr && n == 0) {
    count_free(block);
  } else {
    count(n, __builtin_return_address(0));
  }
  return __libc_realloc(block, n);
}

void free(void *block) {
  count_free(block);
  __libc_free(block);
}

void *memalign(size_t align, size_t n) {
  count(n, __builtin_return_address(0));
  return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n) {
  count(n, __builtin_return_address(0));
  return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
  count(n, __builtin_return_address(0));
  void *block = __libc_memalign(align, n);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void *valloc(size_t n) {
  count(n, __builtin_return_address(0));
  return __libc_memalign(size_t(sysconf(_SC_PAGESIZE)), n);
}

}  // extern "C"
