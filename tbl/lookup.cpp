// Searches by value read in place: the key pages of a lookup straight from
// H's view of the file, with no cache lookup and no copy.
//
// Why the view may stand for the cache: outside a change the cache holds
// only clean entries (tbl.h, rule 2), and a clean entry is what the file
// holds, so in an unscrambled table the view shows every page as the
// cache would. Under a checked read a writer may be changing the pages
// meanwhile: every field that bounds a later read is loaded once and
// checked as TblPageLoad checks a cached page, so damaged or half-written
// bytes give kDamaged or a wrong entry, never a read outside the view, and
// the checked read then throws the try away.
#include "tbl/index.h"
#include "tbl/lock.h"
#include "tbl/view.h"

namespace quor::tbl {

namespace {

// One load of a page field: the compiler may not load it again later.
inline uint32_t Field16(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_RELAXED); }
inline uint32_t Field32(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED); }

// The value searched for in comparison form, its first four bytes ready as
// a number: nearly every comparison ends there.
struct Probe {
    const uint8_t* value;
    uint32_t length;
    uint32_t first;

    Probe(const uint8_t* v, uint32_t L) : value(v), length(L), first(L >= 4 ? __builtin_bswap32(Load32(v)) : 0) {}
    // TblCompare(a, value, length).
    int Against(const uint8_t* a) const {
        if (length < 4) return TblCompare(a, value, length);
        const uint32_t x = __builtin_bswap32(Load32(a));
        if (x != first) return x < first ? -1 : 1;
        return TblCompare(a + 4, value + 4, length - 4);
    }
    // Against(a) < 0, as a flag the search can add or select with rather
    // than branch on: the outcome of a search's comparisons is a coin toss
    // that no branch predictor guesses.
    bool Below(const uint8_t* a) const {
        if (length < 4) return TblCompare(a, value, length) < 0;
        const uint32_t x = __builtin_bswap32(Load32(a));
        if (x != first) return x < first;
        return TblCompare(a + 4, value + 4, length - 4) < 0;
    }
};

// What a key must find on each page it reads.
struct KeyPages {
    const uint8_t* base;   // the view
    uint32_t inView;       // pages 0..inView-1 lie in the view
    uint32_t inFile;       // pages H can reach
    uint32_t key;
    uint32_t capacity;     // entries per page
};

enum class Got { Page, Damaged, Outside };

// Key page `page` in use (as LoadInUse asks of a cached one): its bytes in
// the view and its entry count, or Outside when the view does not hold it.
inline Got LoadInPlace(const KeyPages& k, uint32_t page, const uint8_t** bytes, uint32_t* count) {
    if (page - 1u >= k.inFile) return Got::Damaged;   // page 0 wraps round
    if (page >= k.inView) return Got::Outside;
    const uint8_t* p = k.base + page * kPageSize;
    const uint32_t kindAndCount = Field32(p);   // kind, then count
    const uint32_t n = kindAndCount >> 16;
    if ((kindAndCount & 0xFFFF) != kKindKey || n - 1u >= k.capacity ||   // count 1..capacity
        Field16(p + offsetof(KeyPageHeader, keyNumber)) != k.key) {
        return Got::Damaged;
    }
    *bytes = p;
    *count = n;
    return Got::Page;
}

// First entry in [lo, hi) of `body` not below the probe, or hi. A page's
// entries span dozens of cache lines, and a plain bisection waits for one
// line after another: a long range is first narrowed in rounds of seven
// evenly spaced samples, whose loads overlap, then bisected. Each round
// keeps the answer inside [lo, hi] even on a page whose entries are out of
// order (a damaged page, or one a writer is changing), so no read leaves
// the entries.
uint32_t FirstNotBelow(const uint8_t* body, uint32_t lo, uint32_t hi, const Probe& v) {
    const uint32_t size = v.length + 4;
    while (hi - lo > 16) {
        const uint32_t step = (hi - lo) / 8;
        uint32_t below = 0;   // samples below the probe
        for (uint32_t j = 1; j < 8; ++j) below += v.Below(body + (lo + j * step) * size) ? 1u : 0u;
        const uint32_t from = below == 0 ? lo : lo + below * step + 1;
        if (below < 7) hi = lo + (below + 1) * step;
        lo = from;
    }
    for (uint32_t n = hi - lo; n > 0;) {
        const uint32_t half = n / 2;
        const uint32_t mask = 0u - static_cast<uint32_t>(v.Below(body + (lo + half) * size));
        lo += (half + 1) & mask;                  // below: past the middle
        n = half + ((n - 2 * half - 1) & mask);   // below: n - half - 1, else half
    }
    return lo;
}

// Entries on either side of the guess that the first look covers.
constexpr uint32_t kGuessReach = 8;

// Where among `count` entries whose first four bytes run from `low` to
// `high` a value beginning with `first` stands, as a line through the ends:
// keys are mostly numbers and dates spread evenly over a page. False when
// the page is too short to guess on or the value lies outside.
bool Guess(uint32_t low, uint32_t high, uint32_t count, uint32_t first, uint32_t* guess) {
    if (count <= 4 * kGuessReach || high <= low || first < low || first > high) return false;
    // (first - low) * (count - 1) / (high - low) in 32 bits: the span is
    // cut to 22 bits, the count being below 2^10.
    uint32_t span = high - low;
    uint32_t offset = first - low;
    const uint32_t shift = span >> 22 != 0 ? 32 - static_cast<uint32_t>(__builtin_clz(span)) - 22 : 0;
    span >>= shift;
    offset >>= shift;
    *guess = span == 0 ? 0 : offset * (count - 1) / span;
    return true;
}

// The stretch of entries the first look covers.
struct Stretch {
    uint32_t from;
    uint32_t to;
};

inline Stretch Around(uint32_t count, uint32_t guess) {
    return {guess > kGuessReach ? guess - kGuessReach : 0,
            guess + kGuessReach < count - 1 ? guess + kGuessReach : count - 1};
}

// Asks for the lines of the entries around the guess together.
void PrefetchAround(const uint8_t* body, uint32_t count, uint32_t guess, uint32_t size) {
    const Stretch s = Around(count, guess);
    for (uint32_t o = s.from * size; o <= s.to * size + size - 1; o += 64) TblPrefetch(body + o);
    TblPrefetch(body + s.to * size + size - 1);
}

// First of the `count` entries of `body` not below the probe, its place
// guessed at `guess` (below count, count above 4 * kGuessReach, so that the
// stretch around it is never one entry that a writer could change between
// two looks; any such guess gives the right answer, a good one sooner) and
// the lines around it asked for.
uint32_t SearchAround(const uint8_t* body, uint32_t count, uint32_t guess, const Probe& v) {
    const uint32_t size = v.length + 4;
    // Entries are unique (a duplicates key's end in a stamp): one equal to
    // the value is the first not below it.
    if (v.Against(body + guess * size) == 0) return guess;
    const Stretch s = Around(count, guess);
    // The answer lies in (from, to] when entry `from` is below the value
    // and entry `to` is not.
    const bool fromBelow = v.Below(body + s.from * size);
    const bool toBelow = v.Below(body + s.to * size);
    if (!fromBelow) return FirstNotBelow(body, 0, s.from, v);
    if (toBelow) return FirstNotBelow(body, s.to + 1, count, v);
    return FirstNotBelow(body, s.from + 1, s.to, v);
}

// First of the `count` entries of key page `page` not below the probe, the
// value lying within the page's lowest and highest. The first four bytes
// of the lowest, the highest and the value give a guess of where it stands
// (Guess): the lines around it are asked for together, and when the entries
// there bracket the value only that stretch is bisected; else the side the
// brackets leave is searched as above.
uint32_t SearchKeyPage(const uint8_t* page, uint32_t count, const Probe& v) {
    const uint8_t* body = page + kKeyHeaderSize;
    const uint32_t low = __builtin_bswap32(Load32(page + offsetof(KeyPageHeader, low)));
    const uint32_t high = __builtin_bswap32(Load32(page + offsetof(KeyPageHeader, high)));
    uint32_t guess = 0;
    if (v.length < 4 || !Guess(low, high, count, v.first, &guess)) return FirstNotBelow(body, 0, count, v);
    PrefetchAround(body, count, guess, v.length + 4);
    return SearchAround(body, count, guess, v);
}

// Whether the value lies within the page's lowest and highest.
inline bool Brackets(const uint8_t* page, const Probe& v) {
    return v.Against(page + offsetof(KeyPageHeader, low)) <= 0 && v.Against(page + offsetof(KeyPageHeader, high)) >= 0;
}

// Lists the key's pages in d along the key's list from `first`, when every
// one lies in the view, is a sound page of the key and the lowest values
// rise; else d stays empty. It stays empty too when many pages hold values
// that all begin alike (a text key): a value beginning so may lie on any of
// the pages around, and the page named would mostly be the wrong one.
void FillDirectory(const KeyPages& k, uint32_t first, TblDirectory* d) {
    d->filled = true;
    uint32_t n = 0;
    uint32_t alike = 0;   // pages whose values all begin alike
    for (uint32_t page = first; page != 0; ++n) {
        const uint8_t* bytes = nullptr;
        uint32_t count = 0;
        const bool sound = n < kDirectoryPages && LoadInPlace(k, page, &bytes, &count) == Got::Page;
        const uint32_t low = sound ? __builtin_bswap32(Load32(bytes + offsetof(KeyPageHeader, low))) : 0;
        const uint32_t high = sound ? __builtin_bswap32(Load32(bytes + offsetof(KeyPageHeader, high))) : 0;
        if (low == high) ++alike;
        if (!sound || (n > 0 && low < d->low[n - 1]) || alike > n / 8 + 1) {
            platform::Wipe(d->low, n * sizeof d->low[0]);
            platform::Wipe(d->high, n * sizeof d->high[0]);
            return;
        }
        d->low[n] = low;
        d->high[n] = high;
        d->page[n] = page;
        d->count[n] = static_cast<uint16_t>(count);
        page = Field32(bytes + offsetof(KeyPageHeader, next));
    }
    d->size = n;
}

// The page the key's directory names for the probe, filling the directory
// when it is due; 0 for none. *guess is where on it the value stands by the
// directory's numbers (Guess), or kNoGuess. The lines of the page's header
// and of the entries around the guess are asked for at once, not one after
// the other.
constexpr uint32_t kNoGuess = ~0u;
uint32_t DirectoryPage(const TblHandle* h, const KeyPages& k, int32_t key, const Probe& v, uint32_t* guess) {
    *guess = kNoGuess;
    TblDirectory* d = TblDirectoryOf(h, key, k.base);
    if (!d->filled && TblDirectoryDue(h, *d)) FillDirectory(k, h->keyRoots[key][kKeyFirst], d);
    const int32_t i = TblDirectoryFind(*d, v.first);
    if (i < 0) return 0;
    const uint32_t page = d->page[i];
    if (page >= k.inView) return 0;
    const uint8_t* bytes = k.base + page * kPageSize;
    TblPrefetch(bytes);
    if (Guess(d->low[i], d->high[i], d->count[i], v.first, guess)) {
        PrefetchAround(bytes + kKeyHeaderSize, d->count[i], *guess, v.length + 4);
    }
    return page;
}

// TblLocateInView over H's view `view`.
bool LocateIn(TblHandle* h, const platform::FileView* view, TblCursor* c, const uint8_t* value, int32_t key,
              int32_t direction, bool orEqual, int32_t* code) {
    if (view == nullptr || h->scrambleWords[0] != 0 || !TblCacheOn() || key < 0) return false;
    const KeyPages pages{view->base, view->length / kPageSize, TblReachablePages(h), static_cast<uint32_t>(key),
                         h->entriesPerPage[key]};
    c->match = -1;
    c->page = nullptr;
    *code = kOk;
    if (h->headerCopy[kRecordCount] == 0) return true;
    *code = kDamaged;
    const Probe probe(value, h->keyLengths[key]);
    const uint32_t L = probe.length;

    // The page whose range holds the value, from the key's directory where
    // that names one; else the descent finds it, or the page beside which
    // the value falls off the tree (it then lies before its first entry or
    // after its last).
    uint32_t page = 0;
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    uint32_t at = 0;        // first entry not below the value
    bool equal = false;
    uint32_t guess = kNoGuess;
    if (L >= 4) page = DirectoryPage(h, pages, key, probe, &guess);
    const bool named = page != 0 && LoadInPlace(pages, page, &bytes, &count) == Got::Page;
    // The record of the guessed entry is asked for before the checks and
    // the search: where the guess is right (evenly spread keys), its lines
    // are on the way while they run.
    uint32_t asked = 0;   // the record address whose slot was asked for
    if (named && guess < count) {
        asked = EntryAddress(bytes + kKeyHeaderSize, L, guess);
        TblPrefetchSlot(h, *view, asked);
    }
    if (named && Brackets(bytes, probe)) {
        // The directory's guess serves when the page is as long as one
        // Guess takes (the page may have changed since it was listed).
        at = guess < count && count > 4 * kGuessReach ? SearchAround(bytes + kKeyHeaderSize, count, guess, probe)
                                                      : SearchKeyPage(bytes, count, probe);
        equal = at < count && probe.Against(bytes + kKeyHeaderSize + at * (L + 4)) == 0;
    } else {
        page = h->keyRoots[key][kKeyRoot];
        for (uint32_t depth = 0;; ++depth) {
            if (depth > pages.inFile) return true;   // a cycle in the tree
            const Got got = LoadInPlace(pages, page, &bytes, &count);
            if (got != Got::Page) return got == Got::Damaged;
            // Left or right is selected, not branched on (Probe::Below); only
            // the page that holds the value leaves the descent.
            const bool left = probe.Against(bytes + offsetof(KeyPageHeader, low)) > 0;
            if (!left && probe.Against(bytes + offsetof(KeyPageHeader, high)) >= 0) {
                at = SearchKeyPage(bytes, count, probe);
                equal = at < count && probe.Against(bytes + kKeyHeaderSize + at * (L + 4)) == 0;
                break;
            }
            static_assert(offsetof(KeyPageHeader, left) + 4 == offsetof(KeyPageHeader, right));
            const uint32_t mask = 0u - static_cast<uint32_t>(left);
            at = count & ~mask;
            const uint32_t child = Field32(bytes + offsetof(KeyPageHeader, right) - (4 & mask));
            if (child == 0) break;
            page = child;
        }
    }

    // The entry to take: the equal one, or the nearest in the direction
    // (past an equal one unless orEqual), on this page or at the near end
    // of its list neighbour.
    int64_t i = at;
    if (direction == 0) {
        if (!equal) {
            *code = kOk;
            return true;
        }
    } else if (direction > 0) {
        if (equal && !orEqual) ++i;
    } else if (!(equal && orEqual)) {
        --i;
    }
    if (i < 0 || i >= static_cast<int64_t>(count)) {
        const uint32_t next = Field32(bytes + (direction > 0 ? offsetof(KeyPageHeader, next)
                                                             : offsetof(KeyPageHeader, prev)));
        if (next == 0) {
            *code = kOk;
            return true;
        }
        const Got got = LoadInPlace(pages, next, &bytes, &count);
        if (got != Got::Page) return got == Got::Damaged;
        page = next;
        i = direction > 0 ? 0 : count - 1;
    }
    const uint8_t* body = bytes + kKeyHeaderSize;
    const uint32_t slot = static_cast<uint32_t>(i);
    std::memset(c->keyValue, 0, sizeof c->keyValue);
    std::memcpy(c->keyValue, EntryAt(body, L, slot), L);
    c->record = EntryAddress(body, L, slot);
    c->position = MakeAddress(page, slot);
    c->match = equal && (direction == 0 || orEqual) ? 0 : 1;
    *code = kOk;
    // The record's slot is read right after the search: its lines are
    // asked for now (unless the guess did), so that the misses overlap
    // each other and the end.
    if (c->record != asked) TblPrefetchSlot(h, *view, c->record);
    return true;
}

}  // namespace

bool TblLocateInView(TblHandle* h, TblCursor* c, const uint8_t* value, int32_t key, int32_t direction,
                     bool orEqual, int32_t* code) {
    return LocateIn(h, TblViewOf(h), c, value, key, direction, orEqual, code);
}

bool TblLookupInPlace(TblHandle* h, void* record, const uint8_t* value, int32_t key, int32_t direction,
                      bool orEqual, int32_t* code) {
    const bool checked = TblCheckedReads();
    if (!checked && TblSettings().local == 0) return false;
    const platform::FileView* v = TblViewOf(h);
    if (v == nullptr || v->length < kPageSize) return false;
    const uint32_t counter = h->headerCopy[kChangeCounter];
    // Before and after every read of the pages: no writer, H's counter.
    auto quiet = [&] { return !checked || TblViewQuiet(*v, counter); };
    if (!quiet()) return false;
    TblCursor c;
    int32_t located = kOk;
    if (!LocateIn(h, v, &c, value, key, direction, orEqual, &located)) return false;
    if (located == kOk && c.match < 0) located = kNotFound;
    if (located == kOk && !TblSlotInFile(h, c.record)) located = kDamaged;
    if (located != kOk) {
        if (!quiet()) return false;
        *code = located;
        return true;
    }
    const uint32_t length = h->definition.recordLength;
    const uint32_t n = kStampSize + length;
    const uint32_t offset = SlotOffset(AddressPage(c.record), AddressSlot(c.record), length);
    const uint8_t* from = nullptr;
    // The record read through the view's checks (an injected read fault
    // among them), as TblRecordRead's.
    const int32_t got = platform::FileViewSpan(*v, offset, n, &from);
    if (got == 0) return false;
    if (got < 0) {
        if (!quiet()) return false;
        *code = kReadFailed;
        return true;
    }
    // Copied to a trial first, so that a discarded try leaves the caller's
    // buffer as it was; a record may hold secrets, so the trial is wiped.
    uint8_t trial[kStampSize + kMaxRecordLength];
    const uint32_t copied = record != nullptr ? n : kStampSize;
    std::memcpy(trial, from, copied);
    const bool valid = quiet();
    if (valid) {
        if (record != nullptr) std::memcpy(record, trial + kStampSize, length);
        h->currentKey = key;
        std::memcpy(h->currentKeyValue, c.keyValue, kKeyValueSize);
        h->currentPosition = c.position;
        h->currentRecord = c.record;
        h->currentStamp[0] = Load32(trial);
        h->currentStamp[1] = Load32(trial + 4);
        *code = kOk;
    }
    platform::Wipe(trial, copied);
    return valid;
}

}  // namespace quor::tbl
