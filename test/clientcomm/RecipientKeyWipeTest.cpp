// The recipient's private key leaves no readable copy in memory that the
// program gives back. This program replaces the global allocation functions:
// every block that operator delete frees while the watch is on is searched
// for a piece of the key. (Built without sanitizers only: they bring their
// own allocation functions.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "AppLinkTestSupport.h"
#include "clientcomm/OpenSslHandles.h"

namespace {

// Each block carries its size in front of it, so that a free can read it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<bool> watching{false};
char marker[48];
std::size_t markerLength = 0;
std::atomic<int> unwipedFrees{0};

void* allocate(std::size_t size) {
    void* raw = std::malloc(size + kHeader);
    if (raw == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(raw) = size;
    return static_cast<char*>(raw) + kHeader;
}

void release(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    char* raw = static_cast<char*>(block) - kHeader;
    const std::size_t size = *reinterpret_cast<std::size_t*>(raw);
    if (watching.load(std::memory_order_acquire) && markerLength != 0 &&
        ::memmem(block, size, marker, markerLength) != nullptr) {
        unwipedFrees.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}

namespace {

using testsupport::TestIdentity;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecipientKeyWipe, EveryFreedBufferThatHeldTheKeyWasWipedFirst) {
    const TestIdentity identity = TestIdentity::get();
    {
        const std::string pair = readFile(identity.recipientFile);
        const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
        const std::size_t at = pair.find(begin);
        ASSERT_NE(at, std::string::npos);
        // A line of the key's base64 text: found nowhere but in the key.
        markerLength = sizeof(marker);
        std::memcpy(marker, pair.data() + at + begin.size() + 16, markerLength);
    }
    quarn::WebsocketServerTls server(identity.recipientFile, 5000, 6, testsupport::storeOf(identity.certificate));
    const std::string material = readFile(identity.certificate);

    watching.store(true, std::memory_order_release);
    for (int round = 0; round < 3; ++round) {
        const quarn::ssl::SecretText pem(server.decrypt(material.data(), material.size()));
        EXPECT_NE(pem.text().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    }
    watching.store(false, std::memory_order_release);
    EXPECT_EQ(unwipedFrees.load(), 0);
}

}  // namespace
