/*
 * Splits PEM text into labelled, decoded sections with OpenSSL's reader, and turns OpenSSL's
 * per-thread error queue into messages. A failed call's reason has to be fetched before anything
 * clears that queue.
 */
#include "mail/tls/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

namespace halvrin::mail {

std::string openssl_error_text(std::string_view fallback) {
    unsigned long e = ERR_peek_last_error();
    std::string text;
    if (e != 0) {
        if (const char* reason = ERR_reason_error_string(e)) text = reason;
    }
    ERR_clear_error();
    return text.empty() ? std::string(fallback) : text;
}

Result<std::vector<PemSection>> read_pem_sections(std::string_view text) {
    std::vector<PemSection> out;
    if (text.empty()) return out;
    // The memory BIO takes its length as an int, so a longer text would be cut by the cast.
    if (text.size() > INT_MAX) return fail("PEM text too long");
    // Old errors are dropped so that the end test in the loop sees only what this reader raised.
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return fail(openssl_error_text("out of memory"));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long e = ERR_peek_last_error();
            // OpenSSL reports the end of the text as this error. Text with no section at all ends
            // here too and gives an empty list.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return out;  // no further section
            }
            return fail(openssl_error_text("unreadable PEM section"));
        }
        PemSection s;
        s.label = name;
        s.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        out.push_back(std::move(s));
    }
}

}  // namespace halvrin::mail
