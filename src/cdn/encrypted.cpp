/*
 * Stores blobs encrypted, under the hash of their plaintext. A push hashes the plaintext,
 * compresses it unless NoCompress is set, encrypts it and gives the ciphertext to the inner
 * Client; a pull runs the other way. The inner client cannot check ciphertext against such a name,
 * so the hash is compared here, after decryption. Nothing stored says whether a blob was
 * compressed: a pull goes by the zstd magic and falls back to the decrypted bytes when their own
 * hash matches. pushFrom and pullInto work through files, PushBlob and PullBlob in memory.
 */
#include "cdn/encrypted.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "compression/zstd.h"
#include "encryption/age.h"
#include "storage/helpers.h"
#include "storage/incoming.h"

namespace zaro::cdn {
namespace {

Error pullError(const std::string& hash, const std::exception& e) {
    return Error("encrypted pull " + shortHash(hash) + ": " + e.what());
}

Error integrityError(const std::string& hash, const std::string& got) {
    return Error(fmt::format("encrypted pull {}: plaintext integrity check failed (got {})", shortHash(hash),
                             shortHash(got)));
}

// Throws WriteError because the descriptor is a local work file; pullInto lets that type through
// unchanged instead of reporting it as a decryption failure.
void rewind(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw storage::WriteError(sysError("seek", errno).message());
}

// One decryption of the stored bytes into `plain`. Unless raw, bytes that
// start with the zstd magic are decompressed on the way; the hash of the
// decrypted bytes themselves is kept either way.
struct DecryptPass {
    // Set from the first four decrypted bytes; stays false in a raw pass.
    bool compressed = false;
    // Kept instead of thrown, so that decryption runs to the end and rawDigest covers every byte.
    // Empty means that decompression, if there was one, succeeded.
    std::string decompressError;
    std::string rawDigest;
};

// Expects cipherFd at offset 0 and plain empty. Failures of decryption and of local writes are
// thrown; a decompression failure is only recorded, because pullInto may still accept the
// decrypted bytes as they are.
DecryptPass decryptInto(const std::string& identity, int cipherFd, storage::IncomingFile& plain, bool raw,
                        uint64_t maxBytes) {
    DecryptPass pass;
    crypto::Hasher rawHash;
    std::string head;
    // A raw pass counts as decided from the start, so no byte is held back or tested for the
    // magic.
    bool decided = raw;
    std::optional<compression::StreamDecompressor> dec;
    auto toPlain = [&](std::string_view out) { plain.write(out); };
    auto process = [&](std::string_view piece) {
        if (!pass.compressed) {
            plain.write(piece);
        } else if (pass.decompressError.empty()) {
            try {
                // update calls toPlain, which writes to disk. WriteError is therefore rethrown on
                // its own, or a full disk would be recorded as bad zstd data.
                dec->update(piece, toPlain);
            } catch (const storage::WriteError&) {
                throw;
            } catch (const std::exception& e) {
                pass.decompressError = e.what();
            }
        }
    };
    exec::StreamIO io;
    io.stdinFd = cipherFd;
    io.output = [&](std::string_view piece) {
        rawHash.update(piece);
        if (decided) return process(piece);
        // Pieces may be shorter than the magic. If 3 bytes arrive and then 5, the first call only
        // fills head, and the second decides on 8 bytes and passes on all 8 at once.
        head.append(piece);
        if (head.size() < 4) return;
        decided = true;
        pass.compressed = compression::IsZstd(head);
        if (pass.compressed) dec.emplace(maxBytes);
        process(head);
        head.clear();
    };
    encryption::decryptStream(identity, io);
    if (!decided) process(head);  // fewer than four bytes: never compressed
    // A failure at the end of the stream is recorded like one in the middle; after an earlier
    // failure finish is not called.
    if (dec && pass.decompressError.empty()) {
        try {
            dec->finish();
        } catch (const std::exception& e) {
            pass.decompressError = e.what();
        }
    }
    pass.rawDigest = rawHash.finishHex();
    return pass;
}

}  // namespace

// The recipients are built now, so a problem with them shows before any transfer. Of cdn.key only
// the path is kept, and decryption uses it later.
EncryptedClient NewEncryptedClientFromInner(Client inner, const std::string& keyDir) {
    EncryptedClient c(std::move(inner));
    c.Recipients = withContext("encrypted cdn client", [&] { return encryption::BuildRecipients(keyDir); });
    c.IdentityPath = fs::join(keyDir, "cdn.key");
    return c;
}

EncryptedClient NewEncryptedClient() { return NewEncryptedClientFromInner(NewClient(), encryption::kKeyDir); }

// The size reported is that of the stored ciphertext, which is what pushFrom compares with.
RemoteBlob EncryptedClient::statBlob(const std::string& hash) {
    return StorageRead ? Inner.storageStatBlob(hash) : Inner.statBlob(hash);
}

// Delivers ciphertext, unchecked. StorageReadBlob returns the whole body, so there the limit is
// tested once and sink is called once; the public path delivers pieces and tests as they come.
void EncryptedClient::fetchRaw(const std::string& hash, const std::function<void(std::string_view)>& sink) {
    if (StorageRead) {
        std::string body = Inner.StorageReadBlob(hash);
        if (body.size() > Inner.MaxBlobBytes)
            throw Error(fmt::format("cdn pull blob {}: larger than the maximum blob size", shortHash(hash)));
        sink(body);
        return;
    }
    Inner.fetchBlob(hash, sink);
}

uint64_t EncryptedClient::pullInto(const std::string& objectsDir, const std::string& hash) {
    // The ciphertext is saved in full first because it may have to be decrypted twice. It sits in
    // an optional so that it can be released before the commit.
    std::optional<storage::IncomingFile> cipher;
    cipher.emplace(objectsDir, 0600, false);
    fetchRaw(hash, [&](std::string_view piece) { cipher->write(piece); });

    storage::IncomingFile plain(objectsDir, 0644);
    DecryptPass pass;
    try {
        rewind(cipher->fd());
        pass = decryptInto(IdentityPath, cipher->fd(), plain, false, Inner.MaxBlobBytes);
    } catch (const storage::WriteError&) {
        throw;
    } catch (const std::exception& e) {
        throw pullError(hash, e);
    }
    // A recorded decompression error rules out success even if the partial output is there, and
    // sends control to the raw digest test.
    bool ok = pass.decompressError.empty() && plain.digest() == hash;
    if (!ok && pass.compressed && pass.rawDigest == hash) {
        // Pushed without compression, and the content itself starts with
        // the zstd magic: it is the decrypted bytes as they are.
        plain.restart();
        try {
            rewind(cipher->fd());
            // With raw true the bytes are written as they are. The returned pass is not needed:
            // the digest of plain, taken next, decides.
            decryptInto(IdentityPath, cipher->fd(), plain, true, Inner.MaxBlobBytes);
        } catch (const storage::WriteError&) {
            throw;
        } catch (const std::exception& e) {
            throw pullError(hash, e);
        }
        ok = plain.digest() == hash;
    } else if (!pass.decompressError.empty()) {
        throw Error("encrypted pull " + shortHash(hash) + ": zstd decompress: " + pass.decompressError);
    }
    if (!ok) throw integrityError(hash, plain.digest());
    cipher.reset();  // its space is free before the plain copy is made durable
    plain.commit(hash);
    return plain.size();
}

// The ciphertext goes to a work file first, because its length is needed both for the comparison
// with onCDN and for the PUT. The object is read once, from fd's current offset, and hashed while
// it is encrypted; a mismatch is thrown before anything is sent.
bool EncryptedClient::pushFrom(const std::string& hash, int fd, uint64_t size, const std::string& scratchDir,
                               const RemoteBlob& onCDN) {
    const std::string sh = shortHash(hash);
    storage::IncomingFile cipher(scratchDir, 0600, false);
    crypto::Hasher plainHash;
    std::optional<compression::StreamCompressor> comp;
    if (!NoCompress) comp.emplace(static_cast<int64_t>(size));
    std::string in(1 << 20, '\0');
    std::string out;
    bool ended = false;
    exec::StreamIO io;
    io.stdoutFd = cipher.fd();
    io.input = [&]() -> std::string_view {
        out.clear();
        // The compressor may take input and give nothing back yet. Looping until there is output
        // keeps an empty view for the true end of the input. The view points into out and holds
        // until the next call.
        while (out.empty() && !ended) {
            ssize_t n = ::read(fd, in.data(), in.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Error(fmt::format("read blob {}: {}", sh, errnoText(errno)));
            std::string_view piece(in.data(), size_t(n));
            plainHash.update(piece);
            // At the end of the object the compressor gives up what it still holds. Without
            // compression out stays empty, which ends the input.
            if (n == 0) {
                ended = true;
                if (comp) comp->finish([&](std::string_view o) { out.append(o); });
            } else if (comp) {
                comp->update(piece, [&](std::string_view o) { out.append(o); });
            } else {
                out.assign(piece);
            }
        }
        return out;
    };
    withContext([&] { return "encrypted push " + sh; }, [&] { encryption::encryptStream(Recipients, io); });
    std::string got = plainHash.finishHex();
    if (got != hash) throw Error(fmt::format("encrypted push: hash mismatch (expected {}, got {})", sh, shortHash(got)));
    // Comes before the size comparison, so here a missing key is an error even when the upload
    // would be skipped.
    Inner.requireStorage("cdn push blob");
    struct stat st {};
    if (::fstat(cipher.fd(), &st) != 0) throw sysError("stat encrypted blob", errno);
    if (onCDN.present && onCDN.size == uint64_t(st.st_size)) return false;
    rewind(cipher.fd());
    Inner.putBlob(hash, {}, cipher.fd(), uint64_t(st.st_size));
    return true;
}

void EncryptedClient::PushBlob(const std::string& hash, std::string_view plain) {
    std::string got = storage::sha256String(plain);
    if (got != hash)
        throw Error(fmt::format("encrypted push: hash mismatch (expected {}, got {})", shortHash(hash), shortHash(got)));
    std::string inner = NoCompress ? std::string(plain) : compression::Compress(plain);
    std::string ct = withContext([&] { return "encrypted push " + shortHash(hash); },
                                 [&] { return encryption::Encrypt(inner, Recipients); });
    // Has to be putBlob: the inner PushBlob would hash the ciphertext, find that it differs from
    // the plaintext's hash, and refuse it.
    Inner.putBlob(hash, ct, -1, 0);
}

std::string EncryptedClient::PullBlob(const std::string& hash) {
    std::string raw;
    fetchRaw(hash, [&](std::string_view piece) { raw.append(piece); });
    std::string pt;
    try {
        pt = encryption::Decrypt(raw, IdentityPath);
    } catch (const std::exception& e) {
        throw pullError(hash, e);
    }
    // Without the magic the decrypted bytes are the content, and their hash must match directly.
    if (!compression::IsZstd(pt)) {
        if (storage::sha256String(pt) != hash) throw integrityError(hash, storage::sha256String(pt));
        return pt;
    }
    std::string out;
    try {
        out = compression::Decompress(pt, Inner.MaxBlobBytes);
    } catch (const std::exception& e) {
        // Content pushed uncompressed may begin with the magic without being valid zstd; its own
        // hash tells that case from a damaged blob.
        if (storage::sha256String(pt) == hash) return pt;
        throw Error("encrypted pull " + shortHash(hash) + ": zstd decompress: " + e.what());
    }
    std::string got = storage::sha256String(out);
    if (got == hash) return out;
    // Covers a zstd file pushed with NoCompress: it decompresses well, but to content with another
    // hash, while the decrypted bytes match the name.
    if (storage::sha256String(pt) == hash) return pt;
    throw integrityError(hash, got);
}

}  // namespace zaro::cdn
