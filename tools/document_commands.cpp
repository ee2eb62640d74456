// quor sign / verify / describe / encrypt / decrypt / forward: documents
// signed with a detached block, files encrypted under a temporary key for
// one or more recipients.
#include "tools/commands.h"
#include "tools/json.h"

#include <algorithm>
#include <cstring>

#include "quor32_status.h"

namespace quor::tool {

namespace {

// 16 from a decryption, in the words of the status table.
std::string Words16() {
    return std::string(quor32_result_text(QUOR32_FROM_DECRYPT, QUOR_OPENED_ARCHIVED)) + ", 16";
}

// Hashes a whole input into the state, in pieces.
bool HashInput(Input& in, GostHashState* hash, QuorContext* ctx, bool quiet) {
    std::vector<uint8_t> piece(kPiece);
    Progress bar("hashing", in.Size(), quiet);
    for (long n; (n = in.Read(piece.data(), piece.size())) != 0;) {
        if (n < 0) return false;
        QuorStep(piece.data(), static_cast<uint32_t>(n), hash, ctx);
        bar.Add(static_cast<uint64_t>(n));
    }
    return true;
}

std::string SignatureOf(const std::string& document, const std::string& given) {
    if (!given.empty()) return given;
    if (document == "-") throw UsageError{"a document read from standard input needs --signature FILE"};
    return document + ".sig";
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The head of an encrypted file: magic, count, temporary-key blocks.
struct Head {
    std::vector<std::array<uint8_t, kTempKeyBlock>> blocks;
};

bool WriteHead(Output& out, const Head& head) {
    uint8_t start[12];
    std::memcpy(start, kEncryptedMagic, 8);
    PutU32(start + 8, static_cast<uint32_t>(head.blocks.size()));
    bool ok = out.Write(start, sizeof start);
    for (const auto& b : head.blocks) ok = ok && out.Write(b.data(), b.size());
    return ok;
}

// Reads the head; false with a message when it is no encrypted file.
bool ReadHead(Input& in, Head* head) {
    uint8_t start[12];
    if (in.Read(start, sizeof start) != 12 || std::memcmp(start, kEncryptedMagic, 8) != 0) {
        return Fail(in.name() + ": not a file made by quor encrypt"), false;
    }
    const uint32_t count = GetU32(start + 8);
    if (count == 0 || count > kMaxRecipients) return Fail(in.name() + ": damaged head (block count)"), false;
    head->blocks.resize(count);
    for (auto& b : head->blocks) {
        if (in.Read(b.data(), b.size()) != static_cast<long>(b.size())) {
            return Fail(in.name() + ": the file ends inside its head"), false;
        }
    }
    return true;
}

// Copies the rest of an input to an output unchanged.
bool CopyRest(Input& in, Output& out, bool quiet) {
    std::vector<uint8_t> piece(kPiece);
    Progress bar("copying", in.Size(), quiet);
    for (long n; (n = in.Read(piece.data(), piece.size())) != 0;) {
        if (n < 0 || !out.Write(piece.data(), static_cast<size_t>(n))) return false;
        bar.Add(static_cast<uint64_t>(n));
    }
    return true;
}

bool Recipients(const std::vector<std::string>& names, std::vector<std::array<uint8_t, 8>>* out) {
    if (names.empty()) throw UsageError{"give at least one --recipient NAME"};
    for (const std::string& n : names) {
        std::array<uint8_t, 8> name;
        std::string why;
        if (!ParseName(n, name.data(), &why)) throw UsageError{"recipient " + why};
        if (std::find(out->begin(), out->end(), name) != out->end()) {
            throw UsageError{"recipient '" + n + "' is named twice"};
        }
        out->push_back(name);
    }
    if (out->size() > kMaxRecipients) throw UsageError{"too many recipients"};
    return true;
}

}  // namespace

int Sign(Common& c, const std::string& document, const std::string& signature, const std::string& addressee,
         std::string* made) {
    const std::string sigPath = SignatureOf(document, signature);
    uint8_t to[8] = {};
    std::string why;
    if (!addressee.empty() && !ParseName(addressee, to, &why)) throw UsageError{"addressee " + why};
    if (!CheckFiles(c, {document}, {sigPath}, Binary::Yes)) return kCheckFailed;
    Station station;
    uint8_t name[8];
    if (!OpenWithKey(c, &station, name, "sign")) return kCheckFailed;
    Input in;
    if (!in.Open(document)) return Fail(in.Failure());
    GostHashState hash;
    if (const int32_t s = QuorStart(&hash, station.ctx()); s != 0) return Fail("sign", s);
    if (!HashInput(in, &hash, station.ctx(), c.quiet)) return Fail(in.Failure());
    SignBlock block;
    const int32_t s = QuorEnsignGet(&block, addressee.empty() ? nullptr : to, name, &hash, station.ctx());
    if (s != 0) return Fail("sign " + in.name(), s);
    Output out;
    if (!out.Open(sigPath) || !out.Write(&block, sizeof block) || !out.Commit()) return Fail(out.Failure());
    if (made != nullptr) *made = sigPath;
    if (sigPath != "-") std::fprintf(c.out, "signed %s as %s: %s\n", in.name().c_str(), NameText(name).c_str(), sigPath.c_str());
    return kOk;
}

int Verify(Common& c, const std::string& document, const std::string& signature, const std::string& expected,
           std::string* signer) {
    const std::string sigPath = SignatureOf(document, signature);
    uint8_t want[8] = {};
    std::string why;
    if (!expected.empty() && !ParseName(expected, want, &why)) throw UsageError{"expected " + why};
    if (!CheckFiles(c, {document, sigPath}, {})) return kCheckFailed;
    SignBlock block;
    if (!ReadExact(sigPath, &block, sizeof block, "signature block", &why)) return Fail(why);
    Station station;
    if (const int32_t s = station.Open(KeyDirectory(c), Use::kCheck); s != 0) {
        return Fail("verify: " + station.dir() + ": " + station.Why(s));
    }
    Input in;
    if (!in.Open(document)) return Fail(in.Failure());
    GostHashState hash;
    if (const int32_t s = QuorStart(&hash, station.ctx()); s != 0) return Fail("verify", s);
    if (!HashInput(in, &hash, station.ctx(), c.quiet || c.json)) return Fail(in.Failure());
    uint8_t name[8] = {}, owner[41] = {};
    const int32_t s = QuorCheckGet(&block, expected.empty() ? nullptr : want, name, owner, &hash, station.ctx());
    std::string ownerText(reinterpret_cast<char*>(owner), 40);
    ownerText.erase(ownerText.find_last_not_of(' ') + 1);
    if (c.json) {
        Json j;
        j.Object().Field("document", in.name()).Field("signature", sigPath).Field("good", s < 200);
        j.Key("status").Status(s, QUOR32_FROM_CHECK);
        if (s < 200) j.Field("signer", NameText(name)).Field("owner", ownerText);
        else j.Key("signer").Null().Key("owner").Null();
        j.Field("logged", !station.readOnly()).End().Line(c.out);
    }
    if (s >= 200) {
        if (!c.json) std::fprintf(c.out, "%s: BAD signature: %s\n", in.name().c_str(), Words(s).c_str());
        return kCheckFailed;
    }
    const std::string warnings = CheckWarnings(s);
    if (!c.json) {
        std::fprintf(c.out, "%s: good signature by %s (%s)%s%s\n", in.name().c_str(), NameText(name).c_str(),
                     ownerText.c_str(), warnings.empty() ? "" : "; ", warnings.c_str());
    }
    if (signer != nullptr) *signer = NameText(name);
    return kOk;
}

int Describe(Common& c, const std::string& signature) {
    SignBlock block;
    std::string why;
    if (!ReadExact(signature, &block, sizeof block, "signature block", &why)) return Fail(why);
    Station station;
    if (const int32_t s = station.Open(KeyDirectory(c), Use::kRead); s != 0) {
        return Fail("describe: " + station.dir() + ": " + station.Why(s));
    }
    char text[89] = {};
    if (const int32_t s = QuorCheckDat(&block, text, station.ctx()); s != 0) return Fail("describe " + signature, s);
    std::fprintf(c.out, "%s\n", std::string(text, 88).c_str());
    return kOk;
}

int Encrypt(Common& c, const std::string& input, const std::string& output,
            const std::vector<std::string>& recipients) {
    std::vector<std::array<uint8_t, 8>> names;
    Recipients(recipients, &names);
    if (!CheckFiles(c, {input}, {output}, Binary::Yes)) return kCheckFailed;
    Station station;
    uint8_t sender[8];
    if (!OpenWithKey(c, &station, sender, "encrypt")) return kCheckFailed;
    QuorCipherState state;
    if (const int32_t s = QuorCryptStart(&state, station.ctx()); s != 0) return Fail("encrypt", s);
    Head head;
    for (const auto& r : names) {
        head.blocks.emplace_back();
        const int32_t s = QuorGetTempKey(head.blocks.back().data(), r.data(), sender, &state, station.ctx());
        if (s != 0) {
            std::memset(&state, 0, sizeof state);
            return Fail("temporary key for " + NameText(r.data()), s);
        }
    }
    Input in;
    Output out;
    if (!in.Open(input)) return Fail(in.Failure());
    if (!out.Open(output)) return Fail(out.Failure());
    bool ok = WriteHead(out, head);
    // Whole pieces go through as they are; the last one is padded to whole
    // blocks with n bytes of value n, so no byte stays in the clear.
    std::vector<uint8_t> piece(kPiece + 8);
    Progress bar("encrypting", in.Size(), c.quiet);
    for (bool last = false; ok && !last;) {
        long n = in.Read(piece.data(), kPiece);
        if (n < 0) return Fail(in.Failure());
        last = n < static_cast<long>(kPiece);
        bar.Add(static_cast<uint64_t>(n));
        if (last) {
            const uint8_t pad = static_cast<uint8_t>(8 - n % 8);
            std::memset(piece.data() + n, pad, pad);
            n += pad;
        }
        QuorCryptStep(piece.data(), static_cast<uint32_t>(n), &state, station.ctx());
        ok = out.Write(piece.data(), static_cast<size_t>(n));
    }
    bar.Finish();
    std::memset(&state, 0, sizeof state);
    std::memset(piece.data(), 0, piece.size());
    if (!ok || !out.Commit()) return Fail(out.Failure());
    if (output != "-") {
        std::fprintf(c.out, "encrypted %s for", in.name().c_str());
        for (const auto& r : names) std::fprintf(c.out, " %s", NameText(r.data()).c_str());
        std::fprintf(c.out, ": %s\n", output.c_str());
    }
    return kOk;
}

int Decrypt(Common& c, const std::string& input, const std::string& output, int32_t* opened) {
    if (!CheckFiles(c, {input}, {output})) return kCheckFailed;
    Station station;
    uint8_t name[8];
    if (!OpenWithKey(c, &station, name, "decrypt")) return kCheckFailed;
    Input in;
    if (!in.Open(input)) return Fail(in.Failure());
    Head head;
    if (!ReadHead(in, &head)) return kCheckFailed;
    QuorCipherState state;
    int32_t s = QUOR_E_TEMPKEY_UNKNOWN;
    for (const auto& b : head.blocks) {
        s = QuorDecryptStart(b.data(), &state, station.ctx());
        if (s == 0 || s == 16) break;
    }
    if (s != 0 && s != 16) return Fail(in.name() + ": no temporary key opens with " + NameText(name), s);
    if (opened != nullptr) *opened = s;
    Output out;
    if (!out.Open(output, Output::Mode::OwnerOnly)) return Fail(out.Failure());
    // The last block is held back until the end shows where the padding is.
    std::vector<uint8_t> piece(kPiece);
    uint8_t tail[8];
    bool haveTail = false, ok = true;
    std::string failure;   // a read or write that failed, with its reason
    Progress bar("decrypting", in.Size(), c.quiet);
    for (long n; ok && (n = in.Read(piece.data(), piece.size())) != 0;) {
        if (n < 0 || n % 8 != 0) {
            if (n < 0) failure = in.Failure();
            ok = false;
            break;
        }
        bar.Add(static_cast<uint64_t>(n));
        QuorDecryptStep(piece.data(), static_cast<uint32_t>(n), &state, station.ctx());
        if ((haveTail && !out.Write(tail, 8)) || !out.Write(piece.data(), static_cast<size_t>(n - 8))) {
            failure = out.Failure();
            ok = false;
            break;
        }
        std::memcpy(tail, piece.data() + n - 8, 8);
        haveTail = true;
    }
    bar.Finish();
    std::memset(&state, 0, sizeof state);
    std::memset(piece.data(), 0, piece.size());
    if (!failure.empty()) return std::memset(tail, 0, sizeof tail), Fail(failure);
    const uint8_t pad = haveTail ? tail[7] : 0;
    bool padded = pad >= 1 && pad <= 8;
    for (int i = 8 - pad; padded && i < 8; ++i) padded = tail[i] == pad;
    if (!ok || !padded) return Fail(in.name() + ": the data is damaged (cut short, or not whole blocks)");
    if (!out.Write(tail, 8u - pad) || !out.Commit()) return Fail(out.Failure());
    std::memset(tail, 0, sizeof tail);
    if (output != "-") {
        std::fprintf(c.out, "decrypted %s with %s%s: %s\n", in.name().c_str(), NameText(name).c_str(),
                    s == 16 ? (" (" + Words16() + ")").c_str() : "", output.c_str());
    } else if (s == 16) {
        std::fprintf(stderr, "quor: %s\n", Words16().c_str());
    }
    return kOk;
}

int Forward(Common& c, const std::string& input, const std::string& output, const std::string& recipient) {
    std::vector<std::array<uint8_t, 8>> names;
    Recipients({recipient}, &names);
    if (!CheckFiles(c, {input}, {output}, Binary::Yes)) return kCheckFailed;
    Station station;
    uint8_t name[8];
    if (!OpenWithKey(c, &station, name, "forward")) return kCheckFailed;
    Input in;
    if (!in.Open(input)) return Fail(in.Failure());
    Head head;
    if (!ReadHead(in, &head)) return kCheckFailed;
    if (head.blocks.size() >= kMaxRecipients) return Fail(in.name() + ": no room for another recipient");
    int32_t s = QUOR_E_TEMPKEY_UNKNOWN;
    std::array<uint8_t, kTempKeyBlock> block{};
    for (const auto& b : head.blocks) {
        block = b;
        s = QuorSendTempKey(block.data(), names[0].data(), station.ctx());
        if (s == 0 || s == 16) break;
    }
    if (s != 0 && s != 16) return Fail(in.name() + ": no temporary key opens with " + NameText(name), s);
    head.blocks.push_back(block);
    Output out;
    if (!out.Open(output) || !WriteHead(out, head) || !CopyRest(in, out, c.quiet) || !out.Commit()) {
        return Fail(out.Failure());
    }
    if (output != "-") {
        std::fprintf(c.out, "forwarded %s to %s: %s\n", in.name().c_str(), NameText(names[0].data()).c_str(), output.c_str());
    }
    return kOk;
}

void AddDocumentCommands(CLI::App& app, Common* c, int* rc) {
    struct Args {
        std::string in, out, sig, to, expect;
        std::vector<std::string> recipients;
    };
    static Args a;
    auto* sign = app.add_subcommand("sign", "sign a document: a 90-byte signature block beside it");
    sign->add_option("document", a.in, "the document, or - for standard input")->required();
    sign->add_option("--signature,-s", a.sig, "the block's file (default DOCUMENT.sig; - for standard output)");
    sign->add_option("--to", a.to, "address the signature to this key name");
    AddForceOption(sign, c);
    AddDirOption(sign, c);
    AddKeyOption(sign, c);
    AddPasswordOptions(sign, c);
    OnRun(sign, c, [c] { return Sign(*c, a.in, a.sig, a.to); }, rc);

    auto* verify = app.add_subcommand("verify", "verify a document's signature block (exit 1 when it fails)");
    verify->add_option("document", a.in, "the document, or - for standard input")->required();
    verify->add_option("--signature,-s", a.sig, "the block's file (default DOCUMENT.sig)");
    verify->add_option("--expect", a.expect, "the key name the signature should be addressed to");
    AddDirOption(verify, c);
    AddJsonOption(verify, c);
    OnRun(verify, c, [c] { return Verify(*c, a.in, a.sig, a.expect); }, rc);

    auto* describe = app.add_subcommand("describe", "the description line of a signature block");
    describe->add_option("signature", a.sig, "the block's file")->required();
    AddDirOption(describe, c);
    OnRun(describe, c, [c] { return Describe(*c, a.sig); }, rc);

    auto* encrypt = app.add_subcommand("encrypt", "encrypt a file for one or more recipients");
    encrypt->add_option("input", a.in, "the file, or - for standard input")->required();
    encrypt->add_option("--output,-o", a.out, "the encrypted file, or - for standard output")->required();
    encrypt->add_option("--recipient,-r", a.recipients, "a recipient's key name (repeatable)")->required();
    AddForceOption(encrypt, c);
    AddDirOption(encrypt, c);
    AddKeyOption(encrypt, c);
    AddPasswordOptions(encrypt, c);
    OnRun(encrypt, c, [c] { return Encrypt(*c, a.in, a.out, a.recipients); }, rc);

    auto* decrypt = app.add_subcommand("decrypt", "decrypt a file made by quor encrypt");
    decrypt->add_option("input", a.in, "the encrypted file, or - for standard input")->required();
    decrypt->add_option("--output,-o", a.out, "the plain file, or - for standard output")->required();
    AddDirOption(decrypt, c);
    AddKeyOption(decrypt, c);
    AddPasswordOptions(decrypt, c);
    OnRun(decrypt, c, [c] { return Decrypt(*c, a.in, a.out); }, rc);

    auto* forward = app.add_subcommand("forward", "add a temporary key for a further recipient");
    forward->add_option("input", a.in, "the encrypted file, or - for standard input")->required();
    forward->add_option("--output,-o", a.out, "the file with the added block, or -")->required();
    forward->add_option("--recipient,-r", a.to, "the further recipient's key name")->required();
    AddForceOption(forward, c);
    AddDirOption(forward, c);
    AddKeyOption(forward, c);
    AddPasswordOptions(forward, c);
    OnRun(forward, c, [c] { return Forward(*c, a.in, a.out, a.to); }, rc);
}

}  // namespace quor::tool
