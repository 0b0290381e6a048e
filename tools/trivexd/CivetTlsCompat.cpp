// CivetWeb 1.15 as Debian 12 builds it loads OpenSSL at run time by the name libssl.so and looks up
// SSL_get_peer_certificate, which OpenSSL 3 exports only as SSL_get1_peer_certificate: without it
// the library's TLS does not start, and a server started anyway fails on every TLS connection.
// This library carries that name (soname libssl.so) and that one function. Loaded with trivexd
// before CivetWeb looks, it is what the loader gives CivetWeb for libssl.so; everything else
// CivetWeb looks up there comes from the real libssl.so.3 it depends on.
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate

extern "C" __attribute__((visibility("default"))) X509* SSL_get_peer_certificate(const SSL* ssl) {
    // The old name took a reference as the new one does; CivetWeb frees it.
    return SSL_get1_peer_certificate(ssl);
}
