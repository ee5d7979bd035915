// The TLS side of the app link: decrypting the device certificate file with
// the recipient's pair, and what a server with unusable material does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AppLinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using testsupport::TestIdentity;
using testsupport::WebsocketTlsClient;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

/// The PEM blocks of `text` whose begin line names `label`.
std::string blocks(const std::string& text, const std::string& label) {
    std::string out;
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        out += text.substr(at, text.find(end, at) + end.size() - at) + "\n";
    }
    return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(WebsocketServerTlsDecrypt, ReadsTheRecipientPairAtEachDecryption) {
    const TestIdentity identity = TestIdentity::get();
    const TestIdentity other = TestIdentity::get("other");
    testsupport::TempDir dir;
    const std::string pair = readFile(identity.recipientFile);
    const std::string material = readFile(identity.certificate);
    struct stat info {};
    ASSERT_EQ(::stat(identity.recipientFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    writeFile(dir.file("key-only.pem"), blocks(pair, "PRIVATE KEY"));
    writeFile(dir.file("cert-only.pem"), blocks(pair, "CERTIFICATE"));
    writeFile(dir.file("not-smime.dat"), "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");

    struct Case {
        const char* name;
        std::string recipient;
        std::string material;
        const char* line;  // expected error line, or empty for success
    };
    const std::vector<Case> cases = {
        {"the identity's own pair", identity.recipientFile, material, ""},
        {"no recipient file", dir.file("missing.pem"), material,
         "[WebsocketServerTls decrypt]PEM_read_bio_PrivateKey failed."},
        {"certificate without key", dir.file("cert-only.pem"), material,
         "[WebsocketServerTls decrypt]PEM_read_bio_PrivateKey failed."},
        {"key without certificate", dir.file("key-only.pem"), material,
         "[WebsocketServerTls decrypt]PEM_read_bio_X509 failed."},
        {"material that is not S/MIME", identity.recipientFile, readFile(dir.file("not-smime.dat")),
         "[WebsocketServerTls decrypt]SMIME_read_CMS failed."},
        {"empty material", identity.recipientFile, "", "[WebsocketServerTls decrypt]SMIME_read_CMS failed."},
        {"another recipient's pair", other.recipientFile, material, "[WebsocketServerTls decrypt]CMS_decrypt failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        quarn::WebsocketServerTls server(c.recipient, 5000, 6, testsupport::storeOf(identity.certificate));
        const std::string pem = server.decrypt(c.material.data(), c.material.size());
        if (*c.line == '\0') {
            EXPECT_EQ(occurrences(pem, "-----BEGIN CERTIFICATE-----"), 2u);
            EXPECT_EQ(occurrences(pem, "-----BEGIN PRIVATE KEY-----"), 1u);
            EXPECT_EQ(occurrences(pem, "-----BEGIN DH PARAMETERS-----"), 1u);
            EXPECT_TRUE(log.find("[WebsocketServerTls decrypt]").empty());
        } else {
            EXPECT_EQ(pem, "");
            EXPECT_EQ(log.find(c.line).size(), 1u);
        }
    }
}

TEST(WebsocketServerTlsDecrypt, DhParametersBlockNeedsBeginBeforeEnd) {
    const std::string begin = "-----BEGIN DH PARAMETERS-----";
    const std::string end = "-----END DH PARAMETERS-----";
    struct Case {
        const char* name;
        std::string pem;
        std::string block;
    };
    const std::vector<Case> cases = {
        {"no block", "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n", ""},
        {"a block between others", "cert\n" + begin + "\nAAAA\n" + end + "\nkey\n", begin + "\nAAAA\n" + end},
        {"end before begin", end + "\nAAAA\n" + begin + "\n", ""},
        {"begin without end", begin + "\nAAAA\n", ""},
        {"the first of two", begin + "\n1\n" + end + begin + "\n2\n" + end, begin + "\n1\n" + end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quarn::WebsocketServerTls::dhParametersBlock(c.pem), c.block);
    }
}

class UnusableMaterial : public ::testing::Test {
protected:
    TestIdentity identity = TestIdentity::get();
    testsupport::TempDir dir;
    testsupport::LogCapture log;
};

TEST_F(UnusableMaterial, NotSmimeFailsEveryHandshakeAndTheServerGoesOn) {
    writeFile(dir.file("plain.pem"), "just text\n");
    auto server = std::make_unique<quarn::WebsocketServerTls>(identity.recipientFile, 5000, 6,
                                                              testsupport::storeOf(dir.file("plain.pem")));
    server->start(0, 0);
    const uint16_t port = server->listeningPort();
    ASSERT_NE(port, 0);
    WebsocketTlsClient client(identity.caFile);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto app = client.connect(port);
        EXPECT_FALSE(app->isOpen());
        EXPECT_TRUE(log.waitForCount("Connection failed. Session State: ", attempt));
    }
    EXPECT_TRUE(log.contains("[WebsocketServerTls decrypt]SMIME_read_CMS failed."));
    EXPECT_TRUE(log.contains("[WebsocketServerTls onTlsInit Error] use_certificate_chain"));
    EXPECT_FALSE(log.contains("[ASSERT] start(load_result)"));
    server->stop();
}

TEST_F(UnusableMaterial, NoCertificateFileIsAssertedOnceAndThePortIsListenedOn) {
    auto server = std::make_unique<quarn::WebsocketServerTls>(identity.recipientFile, 5000, 6,
                                                              testsupport::storeOf(dir.file("missing.dat")));
    server->start(0, 0);
    EXPECT_EQ(log.find("[ASSERT] start(load_result)").size(), 1u);
    const uint16_t port = server->listeningPort();
    ASSERT_NE(port, 0);
    WebsocketTlsClient client(identity.caFile);
    auto app = client.connect(port);
    EXPECT_FALSE(app->isOpen());
    EXPECT_TRUE(log.waitFor("Connection failed. Session State: "));
    EXPECT_EQ(log.find("[ASSERT] start(load_result)").size(), 1u);
    server->stop();
}

}  // namespace
