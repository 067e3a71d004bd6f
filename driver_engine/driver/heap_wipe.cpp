// Linked into the twldriver program only (never into a library or a test): every block
// the program gives back to the heap is wiped first. The stand-in's heap holds plain
// sectors in buffers it does not own itself (libfuse's request and reply buffers, the
// FAT layer's cluster buffers, the C++ library's strings); wiping at the one place they
// all pass keeps a volume's plain text from outliving its unmount in freed memory.
//
// Not under a sanitizer, which brings its own allocator (and its own free).
#include <malloc.h>
#include <string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VESP_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESP_OWN_ALLOCATOR 1
#endif

#if !defined(VESP_OWN_ALLOCATOR)
extern "C" {

// glibc's own free, which the definition below passes every block on to.
void __libc_free(void* block) noexcept;

void free(void* block) noexcept {
  if (block != nullptr) explicit_bzero(block, malloc_usable_size(block));
  __libc_free(block);
}

}  // extern "C"
#endif
