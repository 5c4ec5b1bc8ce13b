// Test helper program: makes the NSS certificate database the web view reads ($HOME/.pki/nssdb)
// and trusts one CA certificate (PEM) in it for TLS servers. Usage: nss_trust_ca DBDIR CA.pem
#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Decodes the first certificate in the text; an empty result means that a marker is missing.
std::vector<unsigned char> pemToDer(const std::string &pem)
{
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    const size_t from = pem.find(begin);
    const size_t to = pem.find(end);
    std::vector<unsigned char> der;
    if (from == std::string::npos || to == std::string::npos)
        return der;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned int buffer = 0;
    int bits = 0;
    for (size_t i = from + begin.size(); i < to; ++i) {
        // Line breaks and the '=' padding aren't in the alphabet and are skipped.
        const size_t v = alphabet.find(pem[i]);
        if (v == std::string::npos)
            continue;
        // Each character adds six bits, and a byte is taken as soon as eight are there. "MI" is 12
        // and 8: 12 << 6 | 8 = 776, and 776 >> 4 = 0x30, with four bits left over.
        buffer = (buffer << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            der.push_back(static_cast<unsigned char>((buffer >> bits) & 0xff));
        }
    }
    return der;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: nss_trust_ca DBDIR CA.pem\n");
        return 2;
    }
    std::ifstream in(argv[2]);
    std::stringstream pem;
    pem << in.rdbuf();
    // A file that can't be read leaves the text empty, so it also ends in exit code 3.
    std::vector<unsigned char> der = pemToDer(pem.str());
    if (der.empty())
        return 3;
    // The prefix selects the SQLite form of the database.
    const std::string db = std::string("sql:") + argv[1];
    if (NSS_InitReadWrite(db.c_str()) != SECSuccess)
        return 4;
    PK11SlotInfo *slot = PK11_GetInternalKeySlot();
    // A newly made database has no user password set up yet; this must be done before the import.
    if (PK11_NeedUserInit(slot))
        PK11_InitPin(slot, "", "");
    SECItem item {siBuffer, der.data(), static_cast<unsigned int>(der.size())};
    // The last argument makes NSS copy the bytes, so the certificate doesn't depend on der.
    CERTCertificate *cert = CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
    int rc = 0;
    if (!cert || PK11_ImportCert(slot, cert, CK_INVALID_HANDLE, "Torvaline test CA", PR_FALSE) != SECSuccess) {
        rc = 5;
    } else {
        CERTCertTrust trust;
        // The three fields are TLS, e-mail and code signing; "C" trusts the CA to issue server
        // certificates.
        CERT_DecodeTrustString(&trust, "C,,");
        if (CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), cert, &trust) != SECSuccess)
            rc = 6;
    }
    // The certificate and slot are released first, because NSS can't shut down cleanly while
    // references are held.
    if (cert)
        CERT_DestroyCertificate(cert);
    PK11_FreeSlot(slot);
    NSS_Shutdown();
    return rc;
}
