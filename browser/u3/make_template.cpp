// Writes the U3 package template at build time: an archive that libzip itself wrote, so
// that the package builder, which opens the template with libzip's consistency check,
// accepts the archive the build installs beside the program.
//   u3_make_template <archive> <file>...   each file is stored under its own name
#include <zip.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <archive> <file>...\n", argv[0]);
    return 2;
  }
  int error = 0;
  zip_t* z = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) {
    std::fprintf(stderr, "%s: cannot create (libzip error %d)\n", argv[1], error);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    zip_source_t* source = zip_source_file(z, argv[i], 0, -1);
    if (!source || zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      std::fprintf(stderr, "%s: %s\n", argv[i], zip_strerror(z));
      if (source) zip_source_free(source);
      zip_discard(z);
      return 1;
    }
  }
  if (zip_close(z) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], zip_strerror(z));
    zip_discard(z);
    return 1;
  }
  return 0;
}
