// The other name CivetWeb 1.15 loads OpenSSL by, libcrypto.so, which only the development package
// provides: this library (soname libcrypto.so) holds nothing of its own and depends on the real
// libcrypto.so.3, so that CivetWeb finds its functions there on a machine without that package.
