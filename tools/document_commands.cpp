// quor sign / verify / describe / encrypt / decrypt / forward: documents
// signed with a detached block, files encrypted under a temporary key for
// one or more recipients.
#include "tools/commands.h"
#include "tools/json.h"

#include <algorithm>
#include <cstring>

#include "quor32_status.h"
#include "tools/container.h"
#include "tools/json.h"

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

// The tool's files and streams as the container's byte source and sink.
class InputSource : public container::ByteSource {
public:
    explicit InputSource(Input& in) : in_(in) {}
    long Read(void* out, size_t n) override {
        const long got = in_.Read(out, n);
        failed = failed || got < 0;
        return got;
    }
    bool failed = false;   // a read failed: the reason is the input's

private:
    Input& in_;
};

class OutputSink : public container::ByteSink {
public:
    explicit OutputSink(Output& out) : out_(out) {}
    bool Write(const void* data, size_t n) override {
        const bool ok = out_.Write(data, n);
        failed = failed || !ok;
        return ok;
    }
    bool failed = false;   // a write failed: the reason is the output's

private:
    Output& out_;
};

const container::Failure kNoKey{"the key directory does not open or the key does not load (see above)", 0};

// A container failure in words: the file's name, the module's status when
// it gave one.
int FailOn(const std::string& file, const container::Failure& why) {
    return why.status != 0 ? Fail(file + ": " + why.message, why.status) : Fail(file + ": " + why.message);
}

bool Recipients(const std::vector<std::string>& names, std::vector<container::Name>* out) {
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
    if (out->size() > container::kMaxRecipients) throw UsageError{"too many recipients"};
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
    std::vector<container::Name> names;
    Recipients(recipients, &names);
    if (!CheckFiles(c, {input}, {output}, Binary::Yes)) return kCheckFailed;
    Station station;
    uint8_t sender[8];
    if (!OpenWithKey(c, &station, sender, "encrypt")) return kCheckFailed;
    Input in;
    Output out;
    if (!in.Open(input)) return Fail(in.Failure());
    if (!out.Open(output)) return Fail(out.Failure());
    InputSource source(in);
    OutputSink sink(out);
    Progress bar("encrypting", in.Size(), c.quiet);
    container::Options options;
    options.streams = container::StreamsFor(names.size());
    options.progress = [&bar](uint64_t n) { bar.Add(n); };
    container::Failure why;
    const bool sealed = container::Seal(source, sink, station.ctx(), sender, names, options, &why);
    bar.Finish();
    if (!sealed) {
        if (source.failed) return Fail(in.Failure());
        if (sink.failed) return Fail(out.Failure());
        return FailOn(in.name(), why);
    }
    if (!out.Commit()) return Fail(out.Failure());
    if (output != "-") {
        std::fprintf(c.out, "encrypted %s for", in.name().c_str());
        for (const auto& r : names) std::fprintf(c.out, " %s", NameText(r.data()).c_str());
        std::fprintf(c.out, " as %s: %s\n", NameText(sender).c_str(), output.c_str());
    }
    return kOk;
}

namespace {

// One decryption's result as a JSON object (quor decrypt --json).
void DecryptJson(std::FILE* f, const std::string& file, const std::string& output, const uint8_t* me,
                 const Decrypted& d, const container::Failure* why) {
    Json j;
    j.Object().Field("file", file).Field("output", output).Field("ok", why == nullptr);
    j.Key("error");
    if (why != nullptr) j.String(why->message); else j.Null();
    j.Key("status").Status(why != nullptr ? why->status : 0);
    j.Key("recipient");
    if (me != nullptr) j.String(NameText(me)); else j.Null();
    j.Key("layout");
    if (d.layout != 0) j.Int(d.layout); else j.Null();
    j.Field("authenticated", d.authenticated);
    j.Key("opened");
    if (why == nullptr) j.Status(d.opened, QUOR32_FROM_DECRYPT); else j.Null();
    j.Key("sender");
    if (!d.sender.empty()) j.String(d.sender); else j.Null();
    j.Key("forwarded_by");
    if (!d.forwardedBy.empty()) j.String(d.forwardedBy); else j.Null();
    j.Key("signature");
    if (d.signature >= 0) j.Status(d.signature, QUOR32_FROM_CHECK); else j.Null();
    j.End().Line(f);
}

}  // namespace

int Decrypt(Common& c, const std::string& input, const std::string& output, Decrypted* result, bool json) {
    if (!CheckFiles(c, {input}, {output})) return kCheckFailed;
    Station station;
    uint8_t name[8];
    Decrypted d;
    // Every failure from here on: words on standard error and, with --json,
    // the object too (on standard error when the data goes to standard output).
    std::FILE* report = output == "-" ? stderr : c.out;
    const auto failed = [&](const container::Failure& why, const uint8_t* me) {
        if (json) DecryptJson(report, input, output, me, d, &why);
        return FailOn(input == "-" ? "standard input" : input, why);
    };
    if (!OpenWithKey(c, &station, name, "decrypt")) {
        if (json) DecryptJson(report, input, output, nullptr, d, &kNoKey);
        return kCheckFailed;
    }
    Input in;
    if (!in.Open(input)) return failed({in.Failure(), 0}, name);
    Output out;
    if (!out.Open(output, Output::Mode::OwnerOnly)) return failed({out.Failure(), 0}, name);
    InputSource source(in);
    OutputSink sink(out);
    Progress bar("decrypting", in.Size(), c.quiet);
    container::Options options;
    options.progress = [&bar](uint64_t n) { bar.Add(n); };
    container::Opened found;
    container::Failure why;
    const bool opened = container::Open(source, sink, station.ctx(), options, &found, &why);
    bar.Finish();
    d.layout = found.layout;
    d.authenticated = found.authenticated;
    d.opened = found.archived;
    d.signature = found.signature;
    if (found.layout == 1 || found.signature >= 0) {
        d.sender = NameText((found.layout == 2 ? found.signer : found.sender).data());
        if (found.layout == 2 && found.sender != found.signer) d.forwardedBy = NameText(found.sender.data());
    }
    if (!opened) {
        if (source.failed) why = {in.Failure(), 0};
        else if (sink.failed) why = {out.Failure(), 0};
        if (why.message == "no temporary key opens") why.message += " with " + NameText(name);
        return failed(why, name);
    }
    if (!out.Commit()) return failed({out.Failure(), 0}, name);
    if (result != nullptr) *result = d;
    if (!d.authenticated) {
        std::fprintf(stderr, "quor: warning: %s is in the old layout, which is not authenticated: a change to it "
                     "would not be noticed; ask %s to send it again\n", in.name().c_str(), d.sender.c_str());
    }
    if (json) {
        DecryptJson(report, input, output, name, d, nullptr);
        return kOk;
    }
    std::string how;
    if (d.authenticated) {
        how = "from " + d.sender + (d.forwardedBy.empty() ? "" : " (forwarded by " + d.forwardedBy + ")") +
              ", signature good";
        if (const std::string w = CheckWarnings(d.signature); !w.empty()) how += "; " + w;
    } else {
        how = "from " + d.sender + ", NOT authenticated (old layout)";
    }
    if (d.opened == QUOR_OPENED_ARCHIVED) how += " (" + Words16() + ")";
    if (output != "-") {
        std::fprintf(c.out, "decrypted %s with %s, %s: %s\n", in.name().c_str(), NameText(name).c_str(),
                     how.c_str(), output.c_str());
    } else {
        std::fprintf(stderr, "quor: %s\n", how.c_str());
    }
    return kOk;
}

int Forward(Common& c, const std::string& input, const std::string& output, const std::string& recipient) {
    std::vector<container::Name> names;
    Recipients({recipient}, &names);
    if (!CheckFiles(c, {input}, {output}, Binary::Yes)) return kCheckFailed;
    Station station;
    uint8_t name[8];
    if (!OpenWithKey(c, &station, name, "forward")) return kCheckFailed;
    Input in;
    if (!in.Open(input)) return Fail(in.Failure());
    Output out;
    if (!out.Open(output)) return Fail(out.Failure());
    InputSource source(in);
    OutputSink sink(out);
    container::Opened found;
    container::Failure why;
    if (!container::Forward(source, sink, station.ctx(), names[0].data(), &found, &why)) {
        if (source.failed) return Fail(in.Failure());
        if (sink.failed) return Fail(out.Failure());
        if (why.message == "no temporary key opens") why.message += " with " + NameText(name);
        return FailOn(in.name(), why);
    }
    if (!out.Commit()) return Fail(out.Failure());
    if (output != "-") {
        std::fprintf(c.out, "forwarded %s to %s: %s\n", in.name().c_str(), NameText(names[0].data()).c_str(), output.c_str());
    }
    return kOk;
}

void AddDocumentCommands(CLI::App& app, Common* c, int* rc) {
    struct Args {
        std::string in, out, sig, to, expect;
        std::vector<std::string> recipients;
        bool json = false;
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
    decrypt->add_flag("--json", a.json,
                      "report as one JSON object (on standard error when the output is -): file, output, ok, "
                      "error, status, recipient, layout, authenticated, opened, sender, forwarded_by, signature");
    OnRun(decrypt, c, [c] { return Decrypt(*c, a.in, a.out, nullptr, a.json); }, rc);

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
