/*
 * Reads the amounts held in chosen cells of a spreadsheet workbook packed as a ZIP archive: an
 * Office Open XML workbook, recognised by its xl/workbook.xml part, or an OpenDocument
 * spreadsheet, recognised by its mimetype part. ReadWorkbookFile and ReadWorkbookBuffer open the
 * archive, ReadArchive chooses ReadXlsx or ReadOds, and these stream one XML part at a time
 * through expat into the XmlPass classes. Each request becomes a Pending that the passes fill, and
 * each pass stops the parser once it has what it came for, so a large sheet is read only up to its
 * last referenced row. Resolve then turns each captured RawCell into an amount or a message for
 * the user, and Finish returns either the first message, in request order, or the figures with
 * their cell names. Every part is checked against the WorkbookLimits for unpacked size and packing
 * ratio, and a part that declares a document type or an entity is refused.
 */
#include "import/workbook.h"

#include <unistd.h>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "settings/settings.h"

// Debian's expat is built with DTD support; its header declares the amplification limits only
// when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

namespace orvane {

namespace {

// Bytes asked of zip_fread, and of expat's buffer, on each round of Archive::Stream.
constexpr std::size_t kChunk = 64 * 1024;
// Longest text kept of one cell: numbers are far shorter, and an amount reads at most 20
// characters after the blanks before it.
constexpr std::size_t kCellTextCap = 1024;
// More sheets or relationships than any workbook a business keeps; stops a hostile list from
// growing without end.
constexpr std::size_t kListCap = 100000;

// Shown both for encrypted ZIP parts and for an OLE-style "EncryptedPackage" part, because the
// user's remedy is the same for either.
const char kPasswordMessage[] =
    "This workbook is password-protected or in the old .xls format: save it as .xlsx, .ods or "
    "CSV";
// Compared against the mimetype part once trailing blanks are trimmed; the same text with
// "-template" appended is also accepted.
const char kOdsMimeType[] = "application/vnd.oasis.opendocument.spreadsheet";

// Folds only ASCII letters, so "Sheet1" equals "SHEET1", while bytes outside ASCII, such as those
// of accented sheet names in UTF-8, must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Used for namespace URIs and relationship types, which differ in their prefix between writers but
// share a fixed tail.
bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Names arrive from expat as "namespace|local" (or "local" outside any namespace) from a pass
// that resolves namespaces, as "prefix:local" from one that does not.
// Called for every element of sheets of millions of cells: one pass over the name.
std::string_view Local(const char* name) {
    const char* bar = nullptr;
    const char* colon = nullptr;
    const char* end = name;
    for (; *end != '\0'; ++end) {
        if (*end == '|') bar = end;
        if (*end == ':') colon = end;
    }
    // A '|' takes precedence over a ':', because a resolved namespace URI such as
    // "urn:...:table:1.0|name" holds colons of its own before the bar.
    const char* begin = bar != nullptr ? bar + 1 : colon != nullptr ? colon + 1 : name;
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}
// Empty when the name has no '|': either the pass does not resolve namespaces or the element or
// attribute is outside any namespace, so a namespace test with EndsWith then fails unless the tail
// is empty.
std::string_view Namespace(const char* name) {
    const char* bar = std::strrchr(name, '|');
    return bar != nullptr ? std::string_view(name, bar - name) : std::string_view();
}

// The value of the attribute with this local name whose namespace ends with nsTail (any
// namespace, none included, when nsTail is null); null when absent.
const char* Attribute(const char** attributes, std::string_view local,
                      const char* nsTail = nullptr) {
    // expat hands attributes as a null-terminated array of name/value pairs, hence the step of two
    // and the value at a[1].
    for (const char** a = attributes; a[0] != nullptr; a += 2) {
        // Namespace declarations reach a pass that does not resolve them as attributes.
        if (std::strncmp(a[0], "xmlns", 5) == 0 && (a[0][5] == '\0' || a[0][5] == ':')) continue;
        if (Local(a[0]) != local) continue;
        if (nsTail != nullptr && !EndsWith(Namespace(a[0]), nsTail)) continue;
        return a[1];
    }
    return nullptr;
}

// A decimal count such as a row number or repeat count; fallback when it is not one.
std::uint64_t ParseCount(const char* text, std::uint64_t fallback) {
    // Example: "17" gives 17; null, "", "-3", "12a" and any value that passes 2^40 while being
    // read all give the fallback, which keeps the sums and row arithmetic of the callers far from
    // overflow.
    if (text == nullptr || *text < '0' || *text > '9') return fallback;
    std::uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<std::uint64_t>(*text - '0');
        if (value > (1ull << 40)) return fallback;
    }
    return *text == '\0' ? value : fallback;
}

// The column of an A1-style reference ("C2" -> 3), 0 when it has no letters.
std::uint32_t ColumnOf(const char* text) {
    std::uint32_t column = 0;
    // At most four letters are read, so "C2" gives 3, "AA10" gives 27, and letters beyond the
    // fourth are ignored; the digits of the row stop the loop.
    for (int letters = 0; letters < 4; ++letters, ++text) {
        char c = *text;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    }
    return column;
}

// A name kept from a list as long as the workbook may be: far longer than any sheet name the
// spreadsheet programs allow, short enough that a hostile list stays small.
std::string Capped(const char* text) {
    // Reads at most 1024 bytes, so a name without its terminator within that span is still cut
    // there rather than read further.
    return text != nullptr ? std::string(text, strnlen(text, 1024)) : std::string();
}

// Example: with 1020 bytes already kept and 10 offered, only 4 are appended; once the cap is
// reached every later piece is dropped, so a cell's text never exceeds kCellTextCap.
void AppendCapped(std::string& to, std::string_view text) {
    if (to.size() >= kCellTextCap) return;
    to.append(text.substr(0, kCellTextCap - to.size()));
}

// ---- What a referenced cell holds -----------------------------------------------------------

struct RawCell {
    // NoCache marks a formula without a stored result; Date comes from the cell type or, for xlsx
    // numbers, from a date number format found later in styles.xml.
    enum class Kind { Empty, Number, SharedString, String, Boolean, Error, Date, NoCache };
    Kind kind = Kind::Empty;
    std::string text;  // the number, string, error or boolean as written
    // Stays -1 for every kind but Number; ReadXlsx looks a style up only when it is above 0.
    long style = -1;   // xlsx cell format index of a number
    // Kept so ReadXlsx can turn a formula's stored result into NoCache when the workbook asks for
    // calculation on loading.
    bool formula = false;
};

// One request while it is worked through.
struct Pending {
    WorkbookCellRef ref;
    std::string label;
    std::string sheetName;  // the sheet the reference resolved to
    // The first non-empty problem across all requests is what Finish reports; once set, later
    // steps leave the request alone.
    std::string problem;
    // A request inside the sheet whose cell is absent stays not found with an Empty cell, and so
    // reads as 0 rather than as a problem.
    bool found = false;
    RawCell cell;
    // Set by Resolve; 0 for an empty or absent cell.
    double value = 0;
};

// Uses the resolved sheet name rather than the reference's, so an unnamed reference is reported
// with the actual first sheet.
std::string CellOf(const Pending& p) {
    return WorkbookCellName(p.sheetName, p.ref.column, p.ref.row);
}

// ---- Streaming XML ----------------------------------------------------------------------------

void XMLCALL CharacterData(void* data, const XML_Char* text, int length);

// One pass over one XML part. A handler calls Finish when it has what it came for, or Fail
// with a message for the user.
class XmlPass {
public:
    // Subclasses override OnStart and, where they need them, OnEnd and OnText; Archive::Stream
    // installs the dispatchers below and wires the parser in with set_parser before any callback.
    virtual ~XmlPass() = default;
    virtual void OnStart(const char* name, const char** attributes) = 0;
    virtual void OnEnd(const char* name) { (void)name; }
    virtual void OnText(std::string_view text) { (void)text; }
    // Whether the pass tells namespaces apart; one that reads local names only is faster
    // without.
    virtual bool Namespaces() const { return false; }
    // Whether OnText is called from the start; a pass that reads the text of a few elements
    // only switches it on for them with WantText (the parser then skips the rest faster).
    virtual bool TextFromStart() const { return true; }
    void WantText(bool on) { XML_SetCharacterDataHandler(parser_, on ? CharacterData : nullptr); }

    // XML_StopParser ends parsing after the current buffer's event; the dispatchers' stopped()
    // test keeps any later handler from reaching the subclass.
    void Finish() {
        finished_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }
    // Only the first message is kept, so a cascade of failures still reports the cause the user
    // can act on.
    void Fail(std::string message) {
        if (failure_.empty()) failure_ = std::move(message);
        XML_StopParser(parser_, XML_FALSE);
    }
    // True after either Finish or Fail; Stream tests failure() before finished() so a failure
    // always wins.
    bool stopped() const { return finished_ || !failure_.empty(); }
    bool finished() const { return finished_; }
    const std::string& failure() const { return failure_; }
    void set_parser(XML_Parser parser) { parser_ = parser; }

private:
    XML_Parser parser_ = nullptr;
    bool finished_ = false;
    std::string failure_;
};

// Each dispatcher recovers the pass from expat's user data, which Stream sets to the pass itself.
void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* pass = static_cast<XmlPass*>(data);
    if (!pass->stopped()) pass->OnStart(name, attributes);
}
void XMLCALL EndElement(void* data, const XML_Char* name) {
    auto* pass = static_cast<XmlPass*>(data);
    if (!pass->stopped()) pass->OnEnd(name);
}
void XMLCALL CharacterData(void* data, const XML_Char* text, int length) {
    auto* pass = static_cast<XmlPass*>(data);
    if (!pass->stopped()) pass->OnText(std::string_view(text, static_cast<std::size_t>(length)));
}
// Workbook parts never carry a document type; one that does is refused before any entity it
// declares can be expanded or fetched.
void XMLCALL RefuseDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Stream recognises this exact text and the one below and rewrites them into a full message
    // naming the part.
    static_cast<XmlPass*>(data)->Fail("a document type declaration");
}
void XMLCALL RefuseEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlPass*>(data)->Fail("an entity declaration");
}

// Lets unique_ptr free the expat parser and close the ZIP entry on every return path of Stream and
// ReadSmall.
struct ParserDeleter {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The ZIP container.
class Archive {
public:
    // Takes ownership of zip; the limits are copied and apply to every part opened through this
    // archive.
    Archive(zip_t* zip, const WorkbookLimits& limits) : zip_(zip), limits_(limits) {}
    // zip_discard closes the archive without writing anything back, which suits a read-only open.
    ~Archive() { zip_discard(zip_); }
    // Copying is forbidden so that the zip_t is discarded exactly once.
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // The index of the part with this name (case as the spreadsheet programs ignore it), -1
    // when there is none.
    zip_int64_t Find(const std::string& name) const {
        // Returns libzip's index for the name; ZIP_FL_NOCASE makes "XL/Workbook.xml" find
        // "xl/workbook.xml".
        return zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
    }

    // Streams the part at index through pass. False with *message when the part is
    // encrypted, too large, damaged or not well-formed XML, or when the pass failed.
    bool Stream(zip_int64_t index, const std::string& name, XmlPass& pass, std::string* message) {
        // OpenPart checks encryption and the declared sizes and records the packed size in
        // compressed_ for the checks in the loop below.
        zip_file_t* raw = nullptr;
        if (!OpenPart(index, name, &raw, message)) return false;
        std::unique_ptr<zip_file_t, ZipFileCloser> file(raw);

        // A pass that resolves namespaces gets names as "URI|local", matching what Local and
        // Namespace split on.
        std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(
            pass.Namespaces() ? XML_ParserCreateNS(nullptr, '|') : XML_ParserCreate(nullptr));
        if (!parser) {
            *message = "Not enough memory to read the workbook";
            return false;
        }
        XML_Parser p = parser.get();
        pass.set_parser(p);
        XML_SetUserData(p, &pass);
        XML_SetElementHandler(p, StartElement, EndElement);
        // Passes that read only a few elements leave the text handler off and switch it on with
        // WantText.
        if (pass.TextFromStart()) XML_SetCharacterDataHandler(p, CharacterData);
        // Refusing any document type and entity declaration, never parsing parameter entities and
        // capping amplification together stop entity expansion from inflating a small part.
        XML_SetStartDoctypeDeclHandler(p, RefuseDoctype);
        XML_SetEntityDeclHandler(p, RefuseEntity);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 10.0f);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 1u << 20);

        // Counts the bytes actually unpacked, because the size in the archive's directory may be
        // absent or understated.
        std::uint64_t total = 0;
        for (;;) {
            // XML_GetBuffer hands out expat's own buffer, so data is read straight into it without
            // a copy.
            void* buffer = XML_GetBuffer(p, static_cast<int>(kChunk));
            if (buffer == nullptr) {
                *message = "Not enough memory to read the workbook";
                return false;
            }
            const zip_int64_t got = zip_fread(file.get(), buffer, kChunk);
            if (got < 0) {
                *message = "The workbook is damaged: " + name + " cannot be unpacked (" +
                           zip_file_strerror(file.get()) + ")";
                return false;
            }
            total += static_cast<std::uint64_t>(got);
            // Checked on each chunk, before parsing it, so an inflating part is stopped as soon as
            // it passes the limit or the ratio.
            if (total > limits_.maxEntryBytes || OverRatio(total, compressed_)) {
                *message = BombMessage(name);
                return false;
            }
            // A read of 0 bytes marks the end of the part, so the last call tells expat that the
            // input is final.
            const XML_Status status =
                XML_ParseBuffer(p, static_cast<int>(got), got == 0 ? XML_TRUE : XML_FALSE);
            // Tested before the status: a pass that fails or finishes stops the parser, which
            // makes expat report an error status that must not be taken for damage.
            if (!pass.failure().empty()) {
                *message = pass.failure();
                if (*message == "a document type declaration" ||
                    *message == "an entity declaration") {
                    *message = "The workbook is damaged or hostile: " + name + " holds " +
                               *message + ", which workbooks never do";
                }
                return false;
            }
            // A pass that finished early leaves the rest of the part unread.
            if (pass.finished()) return true;
            // Reached only for genuine XML errors, reported with expat's line number so the user
            // can locate them.
            if (status != XML_STATUS_OK) {
                *message = "The workbook is damaged: " + name + ", line " +
                           std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
                           XML_ErrorString(XML_GetErrorCode(p));
                return false;
            }
            // The final empty parse succeeded, so the whole part was well-formed.
            if (got == 0) return true;
        }
    }

    // Up to cap bytes of a small part (the ODF mimetype).
    bool ReadSmall(zip_int64_t index, const std::string& name, std::size_t cap, std::string* out,
                   std::string* message) {
        // Unlike Stream, applies no parsing, and a single read fills the string with at most cap
        // bytes.
        zip_file_t* raw = nullptr;
        if (!OpenPart(index, name, &raw, message)) return false;
        std::unique_ptr<zip_file_t, ZipFileCloser> file(raw);
        // The string is sized to cap before the read and then cut to the bytes actually read.
        out->assign(cap, '\0');
        const zip_int64_t got = zip_fread(file.get(), out->data(), cap);
        if (got < 0) {
            *message = "The workbook is damaged: " + name + " cannot be unpacked";
            return false;
        }
        out->resize(static_cast<std::size_t>(got));
        return true;
    }

private:
    // Example: a part within ratioFloor is never refused by ratio; above it, a packed size of 0
    // always refuses, and otherwise the integer quotient is compared with maxRatio, so 50 MiB from
    // 200 KiB gives 256.
    bool OverRatio(std::uint64_t size, std::uint64_t compressed) const {
        if (size <= limits_.ratioFloor) return false;
        return compressed == 0 || size / compressed >= limits_.maxRatio;
    }
    // The limit in bytes is shown in MiB by shifting out 20 bits, so limits below 1 MiB show as 0.
    std::string BombMessage(const std::string& name) const {
        return "The workbook is refused: " + name + " would unpack to more than " +
               std::to_string(limits_.maxEntryBytes >> 20) + " MiB or more than " +
               std::to_string(limits_.maxRatio) + " times its packed size (a ZIP bomb?)";
    }

    bool OpenPart(zip_int64_t index, const std::string& name, zip_file_t** file,
                  std::string* message) {
        // The fields of zip_stat_t are used only when their bit in valid is set, because an
        // archive need not record them.
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &info) != 0) {
            *message = "The workbook is damaged: " + name + " cannot be found in it";
            return false;
        }
        // Checked before opening so an encrypted part gives the password message rather than a
        // decompression error.
        if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
            info.encryption_method != ZIP_EM_NONE) {
            *message = kPasswordMessage;
            return false;
        }
        // Recorded per part for the ratio test in Stream; 0 when unknown, which makes any part
        // over ratioFloor refused.
        compressed_ = (info.valid & ZIP_STAT_COMP_SIZE) != 0 ? info.comp_size : 0;
        // The declared size is tested first so an oversized part is refused before anything is
        // unpacked; Stream repeats the test on the real count.
        if ((info.valid & ZIP_STAT_SIZE) != 0 &&
            (info.size > limits_.maxEntryBytes || OverRatio(info.size, compressed_))) {
            *message = BombMessage(name);
            return false;
        }
        *file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
        // libzip's password-related codes map to the same message as an encrypted entry; any other
        // failure names the part and libzip's reason.
        if (*file == nullptr) {
            const zip_error_t* error = zip_get_error(zip_);
            *message = zip_error_code_zip(error) == ZIP_ER_NOPASSWD ||
                               zip_error_code_zip(error) == ZIP_ER_WRONGPASSWD ||
                               zip_error_code_zip(error) == ZIP_ER_ENCRNOTSUPP
                           ? std::string(kPasswordMessage)
                           : "The workbook is damaged: " + name + " cannot be unpacked (" +
                                 zip_strerror(zip_) + ")";
            return false;
        }
        return true;
    }

    // Owned: discarded in the destructor.
    zip_t* zip_;
    WorkbookLimits limits_;
    // Packed size of the part opened last; shared by OpenPart and the Stream that follows it.
    std::uint64_t compressed_ = 0;
};

// ---- Office Open XML --------------------------------------------------------------------------

struct SheetEntry {
    // name is the sheet's tab name; relation is its relationship id, looked up in
    // xl/_rels/workbook.xml.rels.
    std::string name;
    std::string relation;
};

// xl/workbook.xml: the sheets in tab order, and whether the writer left the formulas to be
// calculated on opening.
class WorkbookPass : public XmlPass {
public:
    // In the order of the sheet elements, which is tab order; both strings are capped by Capped.
    std::vector<SheetEntry> sheets;
    // Only the values "1" and "true" of fullCalcOnLoad count.
    bool calculateOnLoad = false;

    // Resolves namespaces so the relationship id, an attribute named "id" in the relationships
    // namespace, is told apart from any other "id".
    bool Namespaces() const override { return true; }

    void OnStart(const char* name, const char** attributes) override {
        const std::string_view local = Local(name);
        if (local == "sheet") {
            if (sheets.size() >= kListCap) return Fail("The workbook lists too many sheets");
            const char* sheetName = Attribute(attributes, "name");
            // Matched through the namespace's tail "relationships", so transitional and strict
            // URIs both serve.
            const char* id = Attribute(attributes, "id", "relationships");
            sheets.push_back({Capped(sheetName), Capped(id)});
        } else if (local == "calcPr") {
            const char* full = Attribute(attributes, "fullCalcOnLoad");
            calculateOnLoad =
                full != nullptr && (std::strcmp(full, "1") == 0 || std::strcmp(full, "true") == 0);
        }
    }
};

// One relationship as written; Target is resolved into a part name later by PartName.
struct Relation {
    std::string id;
    std::string type;
    std::string target;
};

// Reads xl/_rels/workbook.xml.rels without namespaces, so prefixed and unprefixed names both match
// by local name.
class RelationsPass : public XmlPass {
public:
    std::vector<Relation> relations;

    void OnStart(const char* name, const char** attributes) override {
        if (Local(name) != "Relationship") return;
        if (relations.size() >= kListCap) return Fail("The workbook lists too many parts");
        const char* mode = Attribute(attributes, "TargetMode");
        // External targets point outside the archive, so they are never kept as parts to open.
        if (mode != nullptr && std::strcmp(mode, "External") == 0) return;
        const char* id = Attribute(attributes, "Id");
        const char* type = Attribute(attributes, "Type");
        const char* target = Attribute(attributes, "Target");
        // A relationship missing any of the three attributes is left out rather than failing the
        // workbook.
        if (id == nullptr || type == nullptr || target == nullptr) return;
        relations.push_back({id, type, target});
    }
};

// The part a relationship of xl/workbook.xml points at, as a name inside the archive.
std::string PartName(std::string_view target) {
    // Example: "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml",
    // "/xl/worksheets/sheet2.xml" gives "xl/worksheets/sheet2.xml", and "../extra.xml" gives
    // "extra.xml"; a ".." at the top is dropped, so the result never climbs above the archive
    // root.
    std::vector<std::string> parts;
    std::string_view rest = target;
    if (!rest.empty() && rest[0] == '/') {
        rest.remove_prefix(1);
    } else {
        parts.push_back("xl");
    }
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.emplace_back(piece);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string name;
    for (const std::string& piece : parts) {
        if (!name.empty()) name += '/';
        name += piece;
    }
    return name;
}

// One worksheet: captures the referenced cells and stops after the last referenced row.
class SheetPass : public XmlPass {
public:
    // maxRow_ becomes the highest referenced row, beyond which OnStart finishes the pass.
    SheetPass(std::vector<Pending*> wanted) : wanted_(std::move(wanted)) {
        for (const Pending* p : wanted_) maxRow_ = std::max<std::uint64_t>(maxRow_, p->ref.row);
    }
    // The row where the pass stopped, or the last row of the sheet when it ended first; 0 for a
    // sheet without rows. ReadXlsx compares unfound references against it.
    std::uint64_t lastRow() const { return row_; }
    // Text is wanted only inside the v and t elements of captured cells, which WantText switches
    // on and off.
    bool TextFromStart() const override { return false; }

    void OnStart(const char* name, const char** attributes) override {
        const std::string_view local = Local(name);
        if (local == "row") {
            // A row without its r attribute follows the previous one: rows r=1, r=5 and then one
            // without r count as 1, 5 and 6.
            row_ = ParseCount(Attribute(attributes, "r"), row_ + 1);
            column_ = 0;
            // The sheet's rows come in order, so the first row past the highest reference ends the
            // pass.
            if (row_ > maxRow_) return Finish();
            rowWanted_ = false;
            // Precomputed once per row so cells of rows without a reference cost only the test
            // below.
            for (const Pending* p : wanted_) rowWanted_ |= p->ref.row == row_;
        } else if (local == "c") {
            // Most rows hold no referenced cell: their cells are passed over unread.
            if (!rowWanted_) return;
            const char* ref = Attribute(attributes, "r");
            const std::uint32_t column = ref != nullptr ? ColumnOf(ref) : 0;
            // A cell without r, or with one ColumnOf cannot read, follows the previous cell: "A3"
            // followed by an unmarked cell gives column 2.
            column_ = column != 0 ? column : column_ + 1;
            capturing_ = false;
            for (const Pending* p : wanted_) {
                if (p->ref.row == row_ && p->ref.column == column_) capturing_ = true;
            }
            if (!capturing_) return;
            const char* type = Attribute(attributes, "t");
            // Without t a cell is numeric, so "n" stands in for the missing attribute.
            type_ = type != nullptr ? type : "n";
            const char* style = Attribute(attributes, "s");
            // An absent s gives 0, which ReadXlsx never looks up; any index above a million is
            // treated as 0 as well.
            style_ = static_cast<long>(ParseCount(style, 0));
            if (style_ > 1000000) style_ = 0;
            hasFormula_ = hasValue_ = false;
            value_.clear();
            inline_.clear();
            target_ = nullptr;
        } else if (capturing_) {
            // Each v or t sets target_ so OnText writes into the right buffer; values of several v
            // elements would append.
            if (local == "v") {
                hasValue_ = true;
                target_ = &value_;
                WantText(true);
            } else if (local == "f") {
                hasFormula_ = true;
            } else if (local == "rPh") {
                ++phonetic_;
            } else if (local == "t" && phonetic_ == 0) {
                target_ = &inline_;
                WantText(true);
            }
        }
    }

    void OnEnd(const char* name) override {
        const std::string_view local = Local(name);
        // The end of sheetData ends the pass even when referenced rows were never reached; lastRow
        // then holds the last row read.
        if (local == "sheetData") return Finish();
        if (!capturing_) return;
        // Text capture is switched off again so the text of later elements is skipped unread.
        if (local == "v" || local == "t") {
            target_ = nullptr;
            WantText(false);
        } else if (local == "rPh") {
            --phonetic_;
        } else if (local == "c") {
            // One interpretation is written to every request naming this cell, so duplicate
            // references share it.
            capturing_ = false;
            const RawCell cell = Interpret();
            for (Pending* p : wanted_) {
                if (p->ref.row != row_ || p->ref.column != column_) continue;
                p->found = true;
                p->cell = cell;
            }
        }
    }

    void OnText(std::string_view text) override {
        if (target_ != nullptr) AppendCapped(*target_, text);
    }

private:
    // Example: t="s" with v "7" gives SharedString "7"; t absent with v "12.5" and s="3" gives
    // Number with style 3; an f with no v gives NoCache.
    RawCell Interpret() const {
        using Kind = RawCell::Kind;
        RawCell cell;
        const bool empty = !hasValue_ || value_.empty();
        // Tested first because an inline string keeps its text in t elements and need have no v at
        // all.
        if (type_ == "inlineStr") {
            cell.kind = Kind::String;
            cell.text = inline_;
        } else if (hasFormula_ && empty) {
            cell.kind = Kind::NoCache;
        } else if (empty) {
            cell.kind = Kind::Empty;
        } else if (type_ == "s") {
            cell.kind = Kind::SharedString;
        } else if (type_ == "str") {
            cell.kind = Kind::String;
        } else if (type_ == "b") {
            cell.kind = Kind::Boolean;
        } else if (type_ == "e") {
            cell.kind = Kind::Error;
        } else if (type_ == "d") {
            cell.kind = Kind::Date;
        } else {
            cell.kind = Kind::Number;
            cell.style = style_;
        }
        // For every kind but inline strings the text is the raw v content: a shared string index,
        // number, error code or boolean digit.
        if (type_ != "inlineStr") cell.text = value_;
        cell.formula = hasFormula_;
        return cell;
    }

    // The requests whose sheet is this part; pointers into ReadXlsx's pending vector, which must
    // outlive the pass.
    std::vector<Pending*> wanted_;
    std::uint64_t maxRow_ = 0;
    std::uint64_t row_ = 0;
    // 1-based column of the current cell, reset to 0 at each row.
    std::uint32_t column_ = 0;
    bool rowWanted_ = false;
    // Set for a cell that some request names; every element below it is ignored otherwise.
    bool capturing_ = false;
    std::string type_;
    long style_ = 0;
    bool hasFormula_ = false;
    bool hasValue_ = false;
    // Depth of rPh elements currently open.
    int phonetic_ = 0;
    std::string value_;
    std::string inline_;
    // Null except inside v or t of a captured cell; OnText appends only through it.
    std::string* target_ = nullptr;
};

// xl/sharedStrings.xml: the text of the wanted entries, stopping after the last of them.
class SharedStringsPass : public XmlPass {
public:
    // last_ is the highest wanted index, read from the map's last key since std::map keeps keys in
    // order.
    explicit SharedStringsPass(std::map<std::uint64_t, std::string>* wanted) : wanted_(wanted) {
        last_ = wanted_->empty() ? 0 : wanted_->rbegin()->first;
    }

    void OnStart(const char* name, const char** attributes) override {
        (void)attributes;
        const std::string_view local = Local(name);
        // index_ starts at the largest uint64 so the first si wraps it to 0, matching 0-based
        // shared string indexes.
        if (local == "si") {
            ++index_;
            // Entries after the highest wanted one are never read.
            if (index_ > last_) return Finish();
            auto it = wanted_->find(index_);
            current_ = it != wanted_->end() ? &it->second : nullptr;
        } else if (local == "rPh") {
            ++phonetic_;
        } else if (local == "t" && phonetic_ == 0 && current_ != nullptr) {
            inText_ = true;
        }
    }
    void OnEnd(const char* name) override {
        const std::string_view local = Local(name);
        if (local == "t") {
            inText_ = false;
        } else if (local == "rPh") {
            --phonetic_;
        } else if (local == "si") {
            current_ = nullptr;
        }
    }
    void OnText(std::string_view text) override {
        if (inText_ && current_ != nullptr) AppendCapped(*current_, text);
    }
    // How many entries were passed (the count when the part was read to its end).
    std::uint64_t seen() const { return index_ + 1; }

private:
    std::map<std::uint64_t, std::string>* wanted_;
    std::uint64_t last_ = 0;
    // seen() adds 1, so an untouched pass reports 0 entries and one that stopped at index 8
    // reports 9. Example: wanted {3, 7} and a part of only 5 entries gives seen() 5, which
    // ReadXlsx refuses because 5 <= 7.
    std::uint64_t index_ = static_cast<std::uint64_t>(-1);
    std::string* current_ = nullptr;
    int phonetic_ = 0;
    bool inText_ = false;
};

// Whether a number format shows a date or a time: any of d, m, y, h, s outside quoted text,
// escaped characters and bracketed colours or locales ([h] and the like count).
bool IsDateFormatCode(std::string_view code) {
    // Examples: "0.00" is false; "dd/mm/yyyy" is true; "[Red]0.00" is false because the bracket is
    // skipped; "[h]:mm" is true from the bracket; "\"days\" 0" is false because quoted text is
    // skipped.
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        // An unclosed quote makes the code unreadable, so it is taken as no date.
        if (c == '"') {
            const std::size_t close = code.find('"', i + 1);
            if (close == std::string_view::npos) return false;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;
        } else if (c == '[') {
            const std::size_t close = code.find(']', i + 1);
            if (close == std::string_view::npos) return false;
            const std::string_view inside = code.substr(i + 1, close - i - 1);
            // A bracket holding only h, m or s letters, as in [hh] or [mm], is an elapsed-time
            // field and so counts as time.
            if (!inside.empty() && std::strchr("hHmMsS", inside[0]) != nullptr &&
                inside.find_first_not_of("hHmMsS") == std::string_view::npos) {
                return true;
            }
            i = close;
        } else if (std::strchr("dDmMyYhHsS", c) != nullptr && c != '\0') {
            // "General" holds none of these letters.
            return true;
        }
    }
    // Note that strchr would also match the terminating null, which is why the letter test above
    // also checks c != '\0'.
    return false;
}

// True for the fixed id ranges listed; any other id counts as a date only through a numFmt entry
// that StylesPass has recorded.
bool IsBuiltinDateFormat(std::uint64_t id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
           (id >= 50 && id <= 58);
}

// xl/styles.xml: whether the wanted cell formats show dates.
class StylesPass : public XmlPass {
public:
    // The map's keys are the style indexes wanted, each set to false by ReadXlsx; the pass sets
    // the value to true for those that show dates.
    explicit StylesPass(std::map<long, bool>* wanted) : wanted_(wanted) {}

    void OnStart(const char* name, const char** attributes) override {
        const std::string_view local = Local(name);
        // numFmt entries come before cellXfs in styles.xml, so the custom date ids are known by
        // the time the xf entries are read.
        if (local == "numFmt") {
            const std::uint64_t id = ParseCount(Attribute(attributes, "numFmtId"), 0);
            const char* code = Attribute(attributes, "formatCode");
            if (code != nullptr && IsDateFormatCode(code)) {
                // The set is capped at kListCap; ids beyond that are simply not recorded as dates.
                if (customDates_.size() < kListCap) customDates_.insert(id);
            }
        } else if (local == "cellXfs") {
            inCellFormats_ = true;
        } else if (local == "xf" && inCellFormats_) {
            ++index_;
            auto it = wanted_->find(index_);
            if (it == wanted_->end()) return;
            const std::uint64_t id = ParseCount(Attribute(attributes, "numFmtId"), 0);
            it->second = IsBuiltinDateFormat(id) || customDates_.count(id) != 0;
        }
    }
    void OnEnd(const char* name) override {
        // Nothing after cellXfs is needed, so the pass ends there.
        if (Local(name) == "cellXfs") Finish();
    }

private:
    std::map<long, bool>* wanted_;
    std::set<std::uint64_t> customDates_;
    bool inCellFormats_ = false;
    // 0-based position of the current xf within cellXfs.
    long index_ = -1;
};

// ---- OpenDocument -----------------------------------------------------------------------------

const char kOdfTable[] = "opendocument:xmlns:table:1.0";
// Namespace tails for OpenDocument; matched with EndsWith so the leading part of the URI does not
// matter.
const char kOdfOffice[] = "opendocument:xmlns:office:1.0";
const char kOdfText[] = "opendocument:xmlns:text:1.0";

// META-INF/manifest.xml: whether any part is encrypted.
class ManifestPass : public XmlPass {
public:
    // Any encryption-data element, in any part's entry, marks the package encrypted and ends the
    // pass.
    bool encrypted = false;
    void OnStart(const char* name, const char** attributes) override {
        (void)attributes;
        if (Local(name) == "encryption-data") {
            encrypted = true;
            Finish();
        }
    }
};

// content.xml: every table in order; captures the referenced cells of the referenced tables
// and stops once each of those tables is past its last referenced row.
class ContentPass : public XmlPass {
public:
    // Takes every request of the workbook; tables are matched to requests as they open.
    explicit ContentPass(std::vector<Pending*> wanted) : wanted_(std::move(wanted)) {}
    bool Namespaces() const override { return true; }
    bool TextFromStart() const override { return false; }

    // lastRow counts rows, repeats included, up to where the table ended or was left early; it
    // stays 0 for a table nobody references.
    struct Table {
        std::string name;
        std::uint64_t lastRow = 0;
    };
    // The tables seen, in order, with the row each ended at (or was read to).
    std::vector<Table> tables;

    // Table elements update depth_ and the table list even when skipping; text elements reach
    // TextStart only to build cell text.
    void OnStart(const char* name, const char** attributes) override {
        const std::string_view ns = Namespace(name);
        const std::string_view local = Local(name);
        // Anything outside the table and text namespaces, such as drawings and annotations, is
        // ignored.
        if (!EndsWith(ns, kOdfTable) && !EndsWith(ns, kOdfText)) return;
        if (EndsWith(ns, kOdfText)) return TextStart(local, attributes);
        if (local == "table") {
            // Only top-level tables are sheets; a table inside a cell raises depth_ and is
            // otherwise ignored.
            if (++depth_ > 1) return;
            if (tables.size() >= kListCap) return Fail("The workbook holds too many sheets");
            const char* tableName = Attribute(attributes, "name", kOdfTable);
            StartTable(tableName != nullptr ? tableName : "");
            return;
        }
        // Rows and cells of nested tables and of unreferenced or already settled tables are not
        // counted.
        if (depth_ != 1 || skipping_) return;
        if (local == "table-row") {
            // A row can stand for many rows: after rows 1 to 3, a row with number-rows-repeated
            // 1000 covers rows 4 to 1003, with lastRow capped at 2^40.
            const std::uint64_t repeat = std::max<std::uint64_t>(
                1, ParseCount(Attribute(attributes, "number-rows-repeated", kOdfTable), 1));
            rowFirst_ = tables.back().lastRow + 1;
            tables.back().lastRow = std::min<std::uint64_t>(rowFirst_ + repeat - 1, 1ull << 40);
            column_ = 0;
            // Example: with references to rows 2 and 9, the first row group starting at row 10
            // settles the table and the rest is skipped.
            if (rowFirst_ > maxRow_) return EndTableEarly();
            rowWanted_ = false;
            for (const Pending* p : current_) {
                rowWanted_ |= p->ref.row >= rowFirst_ && p->ref.row <= tables.back().lastRow;
            }
        } else if (local == "table-cell" || local == "covered-table-cell") {
            // Most rows hold no referenced cell: their cells are passed over unread.
            if (!rowWanted_) return;
            // Cells repeat across columns like rows do, so a cell with repeat 5 after column 2
            // covers columns 3 to 7, and every reference in that span is matched.
            const std::uint64_t repeat = std::max<std::uint64_t>(
                1, ParseCount(Attribute(attributes, "number-columns-repeated", kOdfTable), 1));
            // Covered cells, hidden under merged areas, also take their columns, which keeps the
            // numbering of later cells right.
            const std::uint64_t first = column_ + 1;
            column_ = std::min<std::uint64_t>(column_ + repeat, 1ull << 40);
            matched_.clear();
            for (Pending* p : current_) {
                if (p->ref.row >= rowFirst_ && p->ref.row <= tables.back().lastRow &&
                    p->ref.column >= first && p->ref.column <= column_) {
                    matched_.push_back(p);
                }
            }
            if (matched_.empty()) return;
            // Text is collected only for cells that some reference falls into; paragraph count and
            // buffers restart for each.
            inCell_ = true;
            WantText(true);
            paragraphs_ = 0;
            cell_ = RawCell();
            text_.clear();
            const char* type = Attribute(attributes, "value-type", kOdfOffice);
            // Matched by the namespace tail "calcext:1.0"; an error type there overrides
            // office:value-type, which an error cell does not carry as an amount.
            const char* calc = Attribute(attributes, "value-type", "calcext:1.0");
            const bool formula = Attribute(attributes, "formula", kOdfTable) != nullptr;
            using Kind = RawCell::Kind;
            const std::string_view t = type != nullptr ? type : "";
            // A cell of number type without office:value becomes NoCache when it has a formula and
            // Empty otherwise.
            if (calc != nullptr && std::strcmp(calc, "error") == 0) {
                cell_.kind = Kind::Error;
            } else if (t == "float" || t == "percentage" || t == "currency") {
                const char* value = Attribute(attributes, "value", kOdfOffice);
                cell_.kind = value != nullptr ? Kind::Number
                             : formula        ? Kind::NoCache
                                              : Kind::Empty;
                if (value != nullptr) cell_.text = value;
            } else if (t == "date" || t == "time") {
                cell_.kind = Kind::Date;
            } else if (t == "boolean") {
                const char* value = Attribute(attributes, "boolean-value", kOdfOffice);
                cell_.kind = Kind::Boolean;
                cell_.text = value != nullptr && std::strcmp(value, "true") == 0 ? "1" : "0";
            } else if (t == "string") {
                const char* value = Attribute(attributes, "string-value", kOdfOffice);
                cell_.kind = Kind::String;
                if (value != nullptr) {
                    cell_.text = value;
                    stringValue_ = true;
                } else {
                    stringValue_ = false;
                }
            } else {
                cell_.kind = formula ? Kind::NoCache : Kind::Empty;
            }
        }
    }

    // Only table elements and the cells of top-level tables matter here; text elements need no
    // closing work.
    void OnEnd(const char* name) override {
        const std::string_view ns = Namespace(name);
        const std::string_view local = Local(name);
        if (EndsWith(ns, kOdfTable) && local == "table") {
            // depth_ is decremented whatever the depth; only the end of a top-level table settles
            // its requests and ends any skipping.
            if (depth_-- != 1) return;
            Settle();
            skipping_ = false;
            return;
        }
        // The cells of a table inside a cell (depth 2) are that cell's content.
        if (!inCell_ || depth_ != 1 || !EndsWith(ns, kOdfTable)) return;
        // Closing a matched cell copies its interpretation to every matched request; duplicates of
        // one reference each receive it.
        if (local == "table-cell" || local == "covered-table-cell") {
            inCell_ = false;
            WantText(false);
            using Kind = RawCell::Kind;
            // Error cells and strings without string-value take the text shown in the cell.
            if (cell_.kind == Kind::Error || (cell_.kind == Kind::String && !stringValue_)) {
                cell_.text = text_;
            }
            for (Pending* p : matched_) {
                p->found = true;
                p->cell = cell_;
            }
            matched_.clear();
        }
    }

    void OnText(std::string_view text) override {
        if (inCell_) AppendCapped(text_, text);
    }

private:
    // Rebuilds the visible text: a newline between paragraphs, text:s as its count of spaces (at
    // most 64, 1 when c is absent), tabs and line breaks as themselves.
    void TextStart(std::string_view local, const char** attributes) {
        if (!inCell_) return;
        // The first paragraph adds nothing; each later one starts with a newline.
        if (local == "p" && paragraphs_++ > 0) {
            AppendCapped(text_, "\n");
        } else if (local == "s") {
            const std::uint64_t count = ParseCount(Attribute(attributes, "c", kOdfText), 1);
            AppendCapped(text_, std::string(std::min<std::uint64_t>(count, 64), ' '));
        } else if (local == "tab") {
            AppendCapped(text_, "\t");
        } else if (local == "line-break") {
            AppendCapped(text_, "\n");
        }
    }

    // A reference without a sheet goes to the first table only; a named one goes to every table
    // whose name matches without regard to case, keeping the first name it met.
    void StartTable(const std::string& name) {
        tables.push_back({Capped(name.c_str()), 0});
        const bool first = tables.size() == 1;
        current_.clear();
        maxRow_ = 0;
        for (Pending* p : wanted_) {
            if ((p->ref.sheet.empty() && first) ||
                (!p->ref.sheet.empty() && EqualNoCase(p->ref.sheet, name))) {
                // The first matching table names the request's sheet; a later duplicate name keeps
                // that first one, though the request is still matched against it.
                if (p->ref.sheet.empty() || p->sheetName.empty()) p->sheetName = name;
                current_.push_back(p);
                maxRow_ = std::max<std::uint64_t>(maxRow_, p->ref.row);
            }
        }
        // A table no request names is passed over row by row without counting.
        skipping_ = current_.empty();
    }

    // The table's referenced rows are behind: the rest of it is passed over unread, and the
    // part is left as soon as every reference is settled.
    void EndTableEarly() {
        // Every reference of the current table not captured by now lies in an empty part of it or
        // beyond its last row.
        Settle();
        skipping_ = true;
    }
    // When every request has been settled by some table, the part is left without reading further
    // tables.
    void Settle() {
        for (const Pending* p : current_) settled_.insert(p);
        current_.clear();
        if (settled_.size() == wanted_.size()) Finish();
    }

    std::vector<Pending*> wanted_;
    std::vector<Pending*> current_;
    std::vector<Pending*> matched_;
    // A set, so a request settled again by a second matching table still counts once.
    std::set<const Pending*> settled_;
    // Nesting depth of table elements; 1 inside a sheet.
    int depth_ = 0;
    bool skipping_ = false;
    std::uint64_t maxRow_ = 0;
    std::uint64_t rowFirst_ = 0;
    // 1-based last column covered by the cells read in the current row.
    std::uint64_t column_ = 0;
    bool rowWanted_ = false;
    bool inCell_ = false;
    int paragraphs_ = 0;
    // Whether the current string cell carried office:string-value; otherwise its text comes from
    // paragraphs.
    bool stringValue_ = false;
    RawCell cell_;
    std::string text_;
};

// ---- Turning cells into amounts -------------------------------------------------------------

bool NumberFromText(std::string_view text, double* value) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    // from_chars refuses a leading '+', so one is removed; it also reads without regard to the
    // locale, so only '.' is a decimal point.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double parsed = 0;
    // Examples: " 2450.5 " gives 2450.5; "1,234" fails because parsing stops at the comma.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be consumed and the result finite, so "12abc" fails, as do "inf" and
    // "1e999".
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) {
        return false;
    }
    *value = parsed;
    return true;
}

// At most 40 bytes, with control characters turned into spaces so a message stays on one line.
std::string Shown(std::string_view text) {
    std::string shown(text.substr(0, 40));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < ' ') c = ' ';
    }
    return shown;
}

// The amount of a captured cell, or its problem.
void Resolve(Pending& p) {
    using Kind = RawCell::Kind;
    // Labels each message with the cell and the figure it was meant for, such as "Cell Sheet1!C2
    // (box 1)".
    const std::string where = "Cell " + CellOf(p) + " (" + p.label + ")";
    switch (p.cell.kind) {
        // An empty cell is an amount of 0 with no problem; Finish also records it as empty.
        case Kind::Empty:
            p.value = 0;
            return;
        case Kind::Number:
            if (!NumberFromText(p.cell.text, &p.value)) {
                p.problem = where + " holds \"" + Shown(p.cell.text) + "\", which is not a number";
            }
            return;
        case Kind::SharedString:
        case Kind::String:
            // Strings never give a problem here; StringAmount reads what it can, and Finish passes
            // the text on for the caller to judge.
            p.value = StringAmount(p.cell.text);
            return;
        case Kind::Boolean:
            p.problem = where + " holds the logical value " +
                        (p.cell.text == "1" || p.cell.text == "true" ? "TRUE" : "FALSE") +
                        ", not an amount";
            return;
        case Kind::Error:
            p.problem = where + " holds the error " + Shown(p.cell.text) + ", not an amount";
            return;
        case Kind::Date:
            p.problem = where + " holds a date or time, not an amount";
            return;
        // Covers both formulas never calculated and results stored by writers that asked for
        // calculation on loading.
        case Kind::NoCache:
            p.problem = where +
                        " holds a formula whose result was never calculated: open the workbook "
                        "in a spreadsheet program, save it and import it again";
            return;
    }
}

// Returns one message or all figures, never a mix: values, cells, texts and empty are filled in
// parallel in request order.
WorkbookResult Finish(std::vector<Pending>& pending) {
    WorkbookResult result;
    for (const Pending& p : pending) {
        // The problem of the first request in order wins even when later ones have problems too.
        if (!p.problem.empty()) {
            result.message = p.problem;
            return result;
        }
    }
    // A request not found in its sheet still takes part, with value 0 and an Empty cell.
    for (const Pending& p : pending) {
        result.values.push_back(p.value);
        result.cells.push_back(CellOf(p));
        const bool text =
            p.cell.kind == RawCell::Kind::String || p.cell.kind == RawCell::Kind::SharedString;
        // Texts are kept only for string cells; other kinds give "".
        result.texts.push_back(text ? p.cell.text : std::string());
        result.empty.push_back(p.cell.kind == RawCell::Kind::Empty);
    }
    result.ok = true;
    return result;
}

// Leaves every other field as WorkbookResult's default; only Finish sets ok.
WorkbookResult Failed(std::string message) {
    WorkbookResult result;
    result.message = std::move(message);
    return result;
}

// Example: C40 on a sheet ending at row 12 gives "... is beyond the end of sheet Sheet1, which
// ends at row 12"; a sheet without rows is called empty.
std::string BeyondMessage(const Pending& p, std::uint64_t lastRow) {
    return "Cell " + CellOf(p) + " (" + p.label + ") is beyond the end of sheet " +
           WorkbookCellName(p.sheetName, 0, 0) +
           (lastRow == 0 ? std::string(", which is empty")
                         : ", which ends at row " + std::to_string(lastRow));
}

// Reads workbook.xml and its relationships, resolves each request to a worksheet part, streams
// each part once, then reads shared strings and styles only when a captured cell needs them and
// resolves every request.
WorkbookResult ReadXlsx(Archive& archive, std::vector<Pending>& pending) {
    std::string message;
    WorkbookPass book;
    const std::string bookName = "xl/workbook.xml";
    // ReadArchive calls this only after finding xl/workbook.xml, so the part is present.
    if (!archive.Stream(archive.Find(bookName), bookName, book, &message)) return Failed(message);
    RelationsPass rels;
    const std::string relsName = "xl/_rels/workbook.xml.rels";
    const zip_int64_t relsIndex = archive.Find(relsName);
    // Without the relationships no sheet can be located, so the whole workbook is refused.
    if (relsIndex < 0) return Failed("The workbook is damaged: it has no " + relsName);
    if (!archive.Stream(relsIndex, relsName, rels, &message)) return Failed(message);

    auto relationOf = [&](const std::string& id) -> const Relation* {
        for (const Relation& r : rels.relations) {
            if (r.id == id) return &r;
        }
        return nullptr;
    };
    // Returns the first relationship whose type ends with tail, else the conventional name passed
    // in.
    auto partOfType = [&](std::string_view tail, const std::string& fallback) {
        for (const Relation& r : rels.relations) {
            if (EndsWith(r.type, tail)) return PartName(r.target);
        }
        return fallback;
    };

    // Each reference resolved to a sheet; the first worksheet is the first that is not a
    // chart.
    std::vector<std::string> sheetParts(pending.size());
    // A reference without a sheet takes the first entry that is a worksheet, skipping chart
    // sheets; a named one takes the first entry of that name, which is refused if it is not a
    // worksheet.
    for (std::size_t at = 0; at < pending.size(); ++at) {
        Pending& p = pending[at];
        for (const SheetEntry& sheet : book.sheets) {
            const Relation* r = relationOf(sheet.relation);
            // A sheet entry without a matching relationship is not a worksheet.
            const bool worksheet = r != nullptr && EndsWith(r->type, "/worksheet");
            const bool match =
                p.ref.sheet.empty() ? worksheet : EqualNoCase(p.ref.sheet, sheet.name);
            if (!match) continue;
            p.sheetName = sheet.name;
            if (!worksheet) {
                p.problem = "Sheet " + WorkbookCellName(sheet.name, 0, 0) + " (" + p.label +
                            ") is not a worksheet";
            } else {
                sheetParts[at] = PartName(r->target);
            }
            break;
        }
        // No match at all: the sheet name is taken from the reference so the message can name it.
        if (p.sheetName.empty() && p.problem.empty()) {
            p.sheetName = p.ref.sheet;
            p.problem = p.ref.sheet.empty()
                            ? "The workbook has no worksheet"
                            : "There is no sheet " + WorkbookCellName(p.ref.sheet, 0, 0) +
                                  " in the workbook (" + p.label + ", " + CellOf(p) + ")";
        }
    }
    // Sheet problems are reported before any sheet part is read.
    for (const Pending& p : pending) {
        if (!p.problem.empty()) return Finish(pending);
    }

    // Each sheet streamed once for all its references.
    std::set<std::string> done;
    // done holds the parts already streamed, so references sharing a sheet are served by one pass.
    for (std::size_t at = 0; at < pending.size(); ++at) {
        const std::string& part = sheetParts[at];
        if (!done.insert(part).second) continue;
        std::vector<Pending*> wanted;
        for (std::size_t other = 0; other < pending.size(); ++other) {
            if (sheetParts[other] == part) wanted.push_back(&pending[other]);
        }
        const zip_int64_t index = archive.Find(part);
        if (index < 0) return Failed("The workbook is damaged: it has no " + part);
        SheetPass sheet(wanted);
        if (!archive.Stream(index, part, sheet, &message)) return Failed(message);
        for (Pending* p : wanted) {
            if (p->found) continue;
            // Only references below the last row read are beyond the sheet; an absent cell within
            // it stays empty.
            if (p->ref.row > sheet.lastRow()) p->problem = BeyondMessage(*p, sheet.lastRow());
        }
    }

    // A writer that asks for the formulas to be calculated on opening stores placeholders as
    // their results (libraries that write workbooks without calculating do so).
    for (Pending& p : pending) {
        if (book.calculateOnLoad && p.found && p.cell.formula) p.cell.kind = RawCell::Kind::NoCache;
    }

    // Shared strings and number formats, read only when a referenced cell needs them.
    std::map<std::uint64_t, std::string> strings;
    std::map<long, bool> styles;
    for (const Pending& p : pending) {
        if (!p.problem.empty()) continue;
        if (p.cell.kind == RawCell::Kind::SharedString) {
            std::uint64_t index = ParseCount(p.cell.text.c_str(), ~0ull);
            // operator[] inserts an empty entry for SharedStringsPass to fill; an index ParseCount
            // cannot read is left out and later reported as missing.
            if (index != ~0ull) strings[index];
        } else if (p.cell.kind == RawCell::Kind::Number && p.cell.style > 0) {
            // Style 0 and numbers without a style are never looked up, so they stay numbers.
            styles[p.cell.style] = false;
        }
    }
    if (!strings.empty()) {
        // The part is located through the relationship type, with the usual name as fallback.
        const std::string part = partOfType("/sharedStrings", "xl/sharedStrings.xml");
        const zip_int64_t index = archive.Find(part);
        if (index < 0) return Failed("The workbook is damaged: it has no " + part);
        SharedStringsPass pass(&strings);
        if (!archive.Stream(index, part, pass, &message)) return Failed(message);
        // Example: a cell naming shared string 7 in a part of 5 entries gives seen() 5, so the
        // workbook is refused as damaged.
        if (pass.seen() <= strings.rbegin()->first) {
            return Failed("The workbook is damaged: a cell names a shared string that " + part +
                          " does not hold");
        }
    }
    if (!styles.empty()) {
        const std::string part = partOfType("/styles", "xl/styles.xml");
        const zip_int64_t index = archive.Find(part);
        // Without a styles part, numbers are taken as numbers, never as dates.
        if (index >= 0) {
            StylesPass pass(&styles);
            if (!archive.Stream(index, part, pass, &message)) return Failed(message);
        }
    }

    for (Pending& p : pending) {
        if (!p.problem.empty() || !p.found) continue;
        if (p.cell.kind == RawCell::Kind::SharedString) {
            auto it = strings.find(ParseCount(p.cell.text.c_str(), ~0ull));
            if (it == strings.end()) {
                p.problem = "The workbook is damaged: cell " + CellOf(p) +
                            " names a shared string that does not exist";
                continue;
            }
            p.cell.text = it->second;
        } else if (p.cell.kind == RawCell::Kind::Number && p.cell.style > 0 &&
                   styles[p.cell.style]) {
            // A number shown with a date format is the date's serial value, not an amount.
            p.cell.kind = RawCell::Kind::Date;
        }
        Resolve(p);
    }
    return Finish(pending);
}

// Refuses an encrypted package, streams content.xml once for all requests, then resolves captured
// cells and explains the rest by their table.
WorkbookResult ReadOds(Archive& archive, std::vector<Pending>& pending) {
    std::string message;
    const std::string manifestName = "META-INF/manifest.xml";
    const zip_int64_t manifestIndex = archive.Find(manifestName);
    // The manifest is optional; only when present is it checked for encryption.
    if (manifestIndex >= 0) {
        ManifestPass manifest;
        if (!archive.Stream(manifestIndex, manifestName, manifest, &message)) {
            return Failed(message);
        }
        // An encrypted package is refused here, before content.xml is streamed.
        if (manifest.encrypted) return Failed(kPasswordMessage);
    }

    // Pointers into pending, which stays alive and unresized for the whole pass.
    std::vector<Pending*> wanted;
    for (Pending& p : pending) wanted.push_back(&p);
    ContentPass content(wanted);
    const std::string contentName = "content.xml";
    if (!archive.Stream(archive.Find(contentName), contentName, content, &message)) {
        return Failed(message);
    }

    // A request not captured is empty if its row lies within its table, beyond the end if not, and
    // unknown if no table matches.
    for (Pending& p : pending) {
        if (p.found) {
            Resolve(p);
            continue;
        }
        const ContentPass::Table* table = nullptr;
        // Matching here repeats StartTable's rule: first table for an unnamed reference, first
        // case-insensitive name match otherwise.
        for (std::size_t at = 0; at < content.tables.size(); ++at) {
            const bool match =
                p.ref.sheet.empty() ? at == 0 : EqualNoCase(p.ref.sheet, content.tables[at].name);
            if (match) {
                table = &content.tables[at];
                break;
            }
        }
        if (table == nullptr) {
            p.sheetName = p.ref.sheet;
            p.problem = p.ref.sheet.empty()
                            ? "The workbook has no sheet"
                            : "There is no sheet " + WorkbookCellName(p.ref.sheet, 0, 0) +
                                  " in the workbook (" + p.label + ", " + CellOf(p) + ")";
        } else if (p.ref.row > table->lastRow) {
            // A table that was never referenced keeps lastRow 0, but only referenced tables can
            // match here.
            p.problem = BeyondMessage(p, table->lastRow);
        }
    }
    return Finish(pending);
}

// Owns zip through Archive from here on; the order of tests decides the format: xlsx by its
// workbook part, then ods by mimetype plus content.xml, then an encrypted OLE package.
WorkbookResult ReadArchive(zip_t* zip, const std::vector<WorkbookRequest>& requests,
                           const WorkbookLimits& limits) {
    Archive archive(zip, limits);
    std::vector<Pending> pending;
    for (const WorkbookRequest& request : requests) {
        Pending p;
        p.ref = request.ref;
        p.label = request.label;
        pending.push_back(std::move(p));
    }

    // Case-insensitive lookup, so an archive with this part in any case is read as xlsx.
    if (archive.Find("xl/workbook.xml") >= 0) return ReadXlsx(archive, pending);

    const zip_int64_t mimeIndex = archive.Find("mimetype");
    std::string mime, message;
    // Only the first 128 bytes matter, since the accepted mimetypes are shorter; trailing blanks
    // and line ends are trimmed below.
    if (mimeIndex >= 0 && !archive.ReadSmall(mimeIndex, "mimetype", 128, &mime, &message)) {
        return Failed(message);
    }
    while (!mime.empty() && static_cast<unsigned char>(mime.back()) <= ' ') mime.pop_back();
    // Both the spreadsheet type and its template form are read as spreadsheets.
    const bool spreadsheet =
        mime == kOdsMimeType || mime == std::string(kOdsMimeType) + "-template";
    if (spreadsheet && archive.Find("content.xml") >= 0) return ReadOds(archive, pending);
    // A ZIP holding an "EncryptedPackage" part gets the same password message as an encrypted
    // entry.
    if (archive.Find("EncryptedPackage") >= 0) return Failed(kPasswordMessage);
    return Failed(
        "This file is a ZIP archive but not a spreadsheet workbook (.xlsx, .xlsm or .ods)");
}

// Wraps libzip's reason into a message that also tells the user how to recover.
std::string DamagedZipMessage(const zip_error_t* error) {
    return std::string("The workbook is damaged and cannot be opened (") +
           zip_error_strerror(const_cast<zip_error_t*>(error)) +
           "): open it in a spreadsheet program and save it again";
}

// Ownership of source ends up with zip on success; on failure the source is freed here before
// returning.
WorkbookResult OpenAndRead(zip_source_t* source, const std::vector<WorkbookRequest>& requests,
                           const WorkbookLimits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    // zip_open_from_source does not take the source when it fails, so it is freed here.
    if (zip == nullptr) {
        zip_source_free(source);
        WorkbookResult result = Failed(DamagedZipMessage(&error));
        zip_error_fini(&error);
        return result;
    }
    // The error is needed only for the failure message, so it is released on both paths.
    zip_error_fini(&error);
    return ReadArchive(zip, requests, limits);
}

}  // namespace

// Looks only at the first bytes: a fixed eight-byte signature gives Ole, the letters "PK" followed
// by one of three byte pairs give Zip, and anything else, short reads included, is Text.
FileKind SniffFileKind(const unsigned char* head, std::size_t length) {
    static const unsigned char kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // Each signature is compared only when enough bytes were read, so a short head never reads
    // past length.
    if (length >= 8 && std::memcmp(head, kOle, 8) == 0) return FileKind::Ole;
    if (length >= 4 && head[0] == 'P' && head[1] == 'K' &&
        ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) ||
         (head[2] == 7 && head[3] == 8))) {
        return FileKind::Zip;
    }
    return FileKind::Text;
}

// Examples: "Sales!$C$12" gives sheet Sales, column 3, row 12; "'Q''s data'!B3" gives sheet "Q's
// data"; "C0", "2C", "C2x" and "!C2" are refused. On refusal *out is left unchanged.
bool ParseWorkbookCellRef(std::string_view text, WorkbookCellRef* out) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    WorkbookCellRef ref;
    // A quoted name runs to the first single quote not doubled, so it may hold '!' and spaces.
    if (!text.empty() && text.front() == '\'') {
        std::size_t at = 1;
        for (;;) {
            if (at >= text.size()) return false;
            if (text[at] == '\'') {
                // A doubled quote inside the name stands for one quote.
                if (at + 1 < text.size() && text[at + 1] == '\'') {
                    ref.sheet += '\'';
                    at += 2;
                    continue;
                }
                break;
            }
            ref.sheet += text[at++];
        }
        // The closing quote must be followed directly by '!', and the quoted name must not be
        // empty.
        if (ref.sheet.empty() || at + 1 >= text.size() || text[at + 1] != '!') return false;
        text.remove_prefix(at + 2);
    } else if (const std::size_t bang = text.rfind('!'); bang != std::string_view::npos) {
        ref.sheet = std::string(text.substr(0, bang));
        if (ref.sheet.empty()) return false;
        text.remove_prefix(bang + 1);
    }
    std::size_t at = 0;
    // A '$' may stand before the letters and before the digits, as in absolute references; it
    // changes nothing.
    if (at < text.size() && text[at] == '$') ++at;
    std::uint64_t column = 0;
    const std::size_t lettersStart = at;
    while (at < text.size()) {
        char c = text[at];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
        // Checked on each letter, so a long run of letters is refused before the value can
        // overflow.
        if (column > kWorkbookMaxColumn) return false;
        ++at;
    }
    // At least one letter and one digit are needed, the digits must end the text, and row 0 does
    // not exist.
    if (at == lettersStart) return false;
    if (at < text.size() && text[at] == '$') ++at;
    std::uint64_t row = 0;
    const std::size_t digitsStart = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        row = row * 10 + static_cast<std::uint64_t>(text[at] - '0');
        if (row > kWorkbookMaxRow) return false;
        ++at;
    }
    if (at == digitsStart || at != text.size() || row == 0) return false;
    ref.column = static_cast<std::uint32_t>(column);
    ref.row = static_cast<std::uint32_t>(row);
    *out = std::move(ref);
    return true;
}

// Examples: ("Sheet1", 3, 2) gives "Sheet1!C2", ("Q's data", 3, 2) gives "'Q''s data'!C2", and
// column 0 gives the sheet name alone, quoted when needed.
std::string WorkbookCellName(std::string_view sheet, std::uint32_t column, std::uint32_t row) {
    std::string name;
    // Only names made entirely of ASCII letters, digits and underscores stay unquoted; an empty
    // name is not plain and becomes "''".
    bool plain = !sheet.empty();
    for (char c : sheet) {
        const bool word =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) plain = false;
    }
    if (plain) {
        name = sheet;
    } else {
        name = "'";
        for (char c : sheet) {
            name += c;
            if (c == '\'') name += '\'';
        }
        name += "'";
    }
    // Column 0 is how callers ask for the sheet name alone, as in the sheet messages above.
    if (column == 0) return name;
    std::string letters;
    // Bijective base 26: column 28 gives 'B' from (27 % 26) and then 'A' from 27 / 26 = 1, so
    // "AB".
    for (std::uint32_t c = column; c > 0; c = (c - 1) / 26) {
        letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    }
    return name + "!" + letters + std::to_string(row);
}

// Leading blanks are skipped, counting control characters and every byte of 128 or more as blank,
// so a UTF-8 pound sign before the digits is passed over; then up to 20 printable ASCII characters
// go to ParseAmount.
double StringAmount(std::string_view text) {
    std::size_t at = 0;
    // Blank means space, control character or non-ASCII byte.
    auto blank = [](unsigned char c) { return c <= 32 || c >= 128; };
    while (at < text.size() && blank(static_cast<unsigned char>(text[at]))) ++at;
    char cell[21];
    std::size_t used = 0;
    // The copy stops at 20 characters, matching kImportCellLength, and cell keeps one byte for the
    // terminator.
    while (at < text.size() && used < 20) {
        const auto c = static_cast<unsigned char>(text[at]);
        // Reading stops at the first control or non-ASCII byte after the amount has begun, so a
        // pound sign after the digits ends the text.
        if (c < 32 || c >= 128) break;
        cell[used++] = static_cast<char>(c);
        ++at;
    }
    cell[used] = '\0';
    return ParseAmount(cell);
}

// Takes ownership of fd: it is closed here when fdopen fails and with the FILE when the source
// cannot be made; otherwise the zip source holds the FILE.
WorkbookResult ReadWorkbookFile(int fd, const std::vector<WorkbookRequest>& requests,
                                const WorkbookLimits& limits) {
    // The stream wraps fd, so closing the FILE later also closes fd.
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return Failed("The workbook cannot be read");
    }
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 cover the file from its beginning to its end.
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    zip_error_fini(&error);
    if (source == nullptr) {
        std::fclose(file);
        return Failed("The workbook cannot be read");
    }
    return OpenAndRead(source, requests, limits);
}

// The buffer is not freed by libzip, which is told so by the 0 argument, so it stays the caller's
// and must stay valid until the call returns.
WorkbookResult ReadWorkbookBuffer(const void* data, std::size_t size,
                                  const std::vector<WorkbookRequest>& requests,
                                  const WorkbookLimits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    // A failure to create the buffer source is reported as a lack of memory.
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    zip_error_fini(&error);
    if (source == nullptr) return Failed("Not enough memory to read the workbook");
    return OpenAndRead(source, requests, limits);
}

}  // namespace orvane
