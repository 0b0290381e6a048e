/*
 * Loads a file whole into memory once the open descriptor has passed its checks, and judges from
 * the text whether a TLS file is PEM of the expected kind. ReadCheckedFile checks type and
 * permissions before it reads a byte, and each return after a successful open closes the
 * descriptor first. TlsFileFault builds on it and passes its error text on unchanged, so the
 * caller gets one reason whichever step refused the file.
 */
#include "PrivateFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trivexd {
namespace {

// The mask drops the file type bits of st_mode: 0100640 gives "0640", which fits the buffer.
std::string Octal(unsigned mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
    return buf;
}

} // namespace

bool ReadCheckedFile(const std::string& path, const std::string& what, bool ownerOnly, std::size_t limit,
                     std::string& text, std::string& error) {
    text.clear();
    // O_NONBLOCK: a FIFO put in the file's place must not hang the start; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = what + " „" + path + "“ nelze otevřít: " + std::strerror(errno);
        return false;
    }
    // The checks are made on the file that was opened, not on its name, so that nothing can be
    // swapped in between.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "„" + path + "“ není obyčejný soubor (" + what + ")";
        return false;
    }
    // Any bit for the group or others refuses the file: 0640 and 0601 fail, 0600 and 0400 pass.
    if (ownerOnly && (st.st_mode & (S_IRWXG | S_IRWXO))) {
        ::close(fd);
        error = what + " „" + path + "“ smí číst i jiný uživatel než vlastník (práva " + Octal(st.st_mode) +
                "); soubor se nepoužije, nastavte práva 0600 (chmod 600 " + path + ")";
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The reason is built before close, which may overwrite errno.
            error = what + " „" + path + "“ nelze přečíst: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, std::size_t(n));
        // Checked after the append, so a file of exactly limit bytes still passes.
        if (text.size() > limit) {
            ::close(fd);
            text.clear();
            error = what + " „" + path + "“ je delší než " + std::to_string(limit / 1024) + " KiB";
            return false;
        }
    }
    ::close(fd);
    return true;
}

std::string TlsFileFault(const std::string& path, bool privateKey) {
    std::string text, error;
    if (!ReadCheckedFile(path, privateKey ? "soukromý klíč" : "certifikát", privateKey, 256 * 1024, text,
                         error))
        return error;
    if (privateKey) {
        // Both "BEGIN PRIVATE KEY" and "BEGIN RSA PRIVATE KEY" pass, since the label may have
        // words before PRIVATE KEY.
        const auto begin = text.find("-----BEGIN ");
        const bool pem =
            begin != std::string::npos && text.find("PRIVATE KEY-----", begin) != std::string::npos;
        std::fill(text.begin(), text.end(), '\0');
        if (!pem)
            return "„" + path + "“ není soukromý klíč ve formátu PEM (chybí -----BEGIN … PRIVATE KEY-----)";
    } else if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return "„" + path + "“ není certifikát ve formátu PEM (chybí -----BEGIN CERTIFICATE-----)";
    }
    return {};
}

} // namespace trivexd
