// tessaline._tokens: the text reader's tokenising and counting, for the default token pattern.
//
// A token is a maximal run of two or more word characters, a word character being one that
// str.isalnum() accepts or "_": exactly what the regular expression (?u)\b\w\w+\b finds in a str
// (the two \b hold at the ends of a maximal run only, and \w\w+ takes the whole run). Texts are
// lower-cased with str.lower() first when asked, and tokens in the stop-word set are dropped, as
// CountVectorizer's analyser does.
//
//   Scan(stop_words)            .add(texts, lowercase): adds, per term, the documents that hold
//                               it and its occurrences; .totals() -> (bytes, ends, doc_freq,
//                               term_freq): the terms' UTF-8 one after another in increasing
//                               order, where each ends, and the two counts (int64 each).
//                               .add_counts(texts, lowercase): adds as .add does and returns
//                               (first, terms, ends, indptr, indices, data): the terms this scan
//                               met first in the batch (UTF-8 one after another, where each
//                               ends; their ids run from ``first``) and the batch's counts as CSR
//                               arrays (int64, int32, int32) whose columns are the scan's term
//                               ids, each row in the order of its terms' bytes (so that the
//                               vocabulary's columns come sorted). Count.lookup and Count.renumber turn
//                               them into the counts on a vocabulary fixed later, so that a
//                               collection is read once.
//   merge(list of totals)       -> (terms, doc_freq, term_freq): the sums, terms sorted, in one
//                               pass over the parts' sorted terms.
//   Count(vocabulary, stop_words)
//                               .count(texts, lowercase) -> (indptr, indices, data): the texts'
//                               counts as CSR arrays in bytearrays (int64, int32, int64), columns the
//                               vocabulary's positions, sorted within each row.
//                               .lookup(terms, ends) -> each term's column (int32; -1 outside
//                               the vocabulary).
//                               .renumber(columns, indptr, indices, data, wide=False) -> (indptr,
//                               indices, data, row totals): counts on a scan's term ids (as
//                               add_counts gives them) on the vocabulary, through ``columns`` (the
//                               column of each id, or -1: dropped), rows sorted: the arrays that
//                               count() gives for the same texts (data int64 when ``wide``, else
//                               int32), and each row's summed counts (int64). Runs without the
//                               interpreter lock, so threads renumber batches side by side.
//
// Terms are held as UTF-8 (lone surrogates as three bytes, as Python's "surrogatepass" writes
// them) in an open-addressing table.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------- term table

inline uint64_t mix(uint64_t a, uint64_t b) {
    __uint128_t m = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

uint64_t hash_bytes(const char* s, size_t n) {
    const uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
    uint64_t h = k0 ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        h = mix(h ^ w, k1);
    }
    uint64_t w = 0;
    std::memcpy(&w, s + i, n - i);
    return mix(h ^ w, k1 ^ n);
}

// Terms and their ids (0, 1, ... in order of insertion) in one open-addressing table; a term of
// up to 16 bytes is held in its slot, so that most lookups touch one cache line, and a batch of
// lookups is preceded by prefetches of all their slots.
class Table {
   public:
    static constexpr size_t kInline = 16;

    Table() { rehash(1024); }
    ~Table() { std::free(slots_); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    int64_t size() const { return static_cast<int64_t>(offsets_.size()); }

    void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

    // The term's id, or -1.
    int64_t find(const char* s, size_t n, uint64_t h) const {
        for (size_t at = h & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.id < 0) return -1;
            if (slot.hash == h && same(slot, s, n)) return slot.id;
        }
    }
    int64_t find(const char* s, size_t n) const { return find(s, n, hash_bytes(s, n)); }

    // The term's id, added with the next id when new (``added`` says which); -1 when the table
    // holds 2**31 - 1 terms already.
    int64_t insert(const char* s, size_t n, uint64_t h, bool* added) {
        *added = false;
        size_t at = h & mask_;
        for (;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.id < 0) break;
            if (slot.hash == h && same(slot, s, n)) return slot.id;
        }
        if (size() >= INT32_MAX) return -1;
        if (2 * (offsets_.size() + 1) > mask_ + 1) {
            rehash(2 * (mask_ + 1));
            at = h & mask_;
            while (slots_[at].id >= 0) at = (at + 1) & mask_;
        }
        const int64_t id = size();
        Slot& slot = slots_[at];
        slot.hash = h;
        slot.id = static_cast<int32_t>(id);
        slot.len = static_cast<uint32_t>(n);
        std::memcpy(slot.key, s, std::min(n, kInline));
        offsets_.push_back(arena_.size());
        lengths_.push_back(n);
        arena_.append(s, n);
        *added = true;
        return id;
    }
    int64_t insert(const char* s, size_t n, bool* added) { return insert(s, n, hash_bytes(s, n), added); }

    // Every term's bytes, one after another in id order.
    const char* arena(size_t* n) const {
        *n = arena_.size();
        return arena_.data();
    }

    const char* term(int64_t id, size_t* n) const {
        *n = lengths_[id];
        return arena_.data() + offsets_[id];
    }

   private:
    struct Slot {
        uint64_t hash;
        int32_t id;
        uint32_t len;
        char key[kInline];
    };

    bool same(const Slot& slot, const char* s, size_t n) const {
        if (slot.len != n) return false;
        if (n <= kInline) return std::memcmp(slot.key, s, n) == 0;
        return lengths_[slot.id] == n && std::memcmp(arena_.data() + offsets_[slot.id], s, n) == 0;
    }

    // A large table is looked up at random: on 2 MiB pages where the system allows, its
    // lookups miss the address translation cache far less.
    static Slot* allocate(size_t capacity) {
        constexpr size_t kHuge = size_t{2} << 20;
        const size_t bytes = capacity * sizeof(Slot);
        void* p = nullptr;
        if (bytes >= kHuge) {
            p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
            if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
        } else {
            p = std::malloc(bytes);
        }
        if (p == nullptr) throw std::bad_alloc();
        Slot* slots = static_cast<Slot*>(p);
        for (size_t i = 0; i < capacity; ++i) slots[i] = Slot{0, -1, 0, {}};
        return slots;
    }

    void rehash(size_t capacity) {
        Slot* old = slots_;
        const size_t old_capacity = old == nullptr ? 0 : mask_ + 1;
        slots_ = allocate(capacity);
        mask_ = capacity - 1;
        for (size_t i = 0; i < old_capacity; ++i) {
            const Slot& slot = old[i];
            if (slot.id < 0) continue;
            size_t at = slot.hash & mask_;
            while (slots_[at].id >= 0) at = (at + 1) & mask_;
            slots_[at] = slot;
        }
        std::free(old);
    }

    Slot* slots_ = nullptr;
    std::vector<uint64_t> offsets_;
    std::vector<size_t> lengths_;
    std::string arena_;
    size_t mask_ = 0;
};

// ---------------------------------------------------------------------------------- tokens

struct AsciiWords {
    bool word[128];
    constexpr AsciiWords() : word() {
        for (int c = 0; c < 128; ++c)
            word[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
};
constexpr AsciiWords kAscii;

inline bool is_word(Py_UCS4 ch) { return ch < 128 ? kAscii.word[ch] : Py_UNICODE_ISALNUM(ch); }

inline void put_utf8(std::string& out, Py_UCS4 ch) {
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
}

// The tokens of one document that are not stop words: their bytes one after another in
// ``bytes``, each token's end and hash in ``ends`` and ``hashes``.
struct DocTokens {
    std::string bytes;
    std::vector<size_t> ends;
    std::vector<uint64_t> hashes;

    size_t size() const { return ends.size(); }
    const char* at(size_t i, size_t* n) const {
        const size_t lo = i == 0 ? 0 : ends[i - 1];
        *n = ends[i] - lo;
        return bytes.data() + lo;
    }
};

// Keeps the token just written at out.bytes[start:] unless it is short or a stop word.
inline void keep_token(DocTokens& out, size_t start, Py_ssize_t chars, const Table& stop, bool any_stop) {
    const char* p = out.bytes.data() + start;
    const size_t len = out.bytes.size() - start;
    const uint64_t h = hash_bytes(p, len);
    if (chars >= 2 && !(any_stop && stop.find(p, len, h) >= 0)) {
        out.ends.push_back(out.bytes.size());
        out.hashes.push_back(h);
    } else {
        out.bytes.resize(start);
    }
}

void tokens(PyObject* text, const Table& stop, DocTokens& out) {
    out.bytes.clear();
    out.ends.clear();
    out.hashes.clear();
    const bool any_stop = stop.size() > 0;
    if (PyUnicode_IS_ASCII(text)) {  // one byte a character, and the bytes are the UTF-8
        const char* data = static_cast<const char*>(PyUnicode_DATA(text));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        Py_ssize_t i = 0;
        while (i < n) {
            if (!is_word(static_cast<unsigned char>(data[i]))) {
                ++i;
                continue;
            }
            Py_ssize_t j = i + 1;
            while (j < n && is_word(static_cast<unsigned char>(data[j]))) ++j;
            const size_t start = out.bytes.size();
            out.bytes.append(data + i, static_cast<size_t>(j - i));
            keep_token(out, start, j - i, stop, any_stop);
            i = j;
        }
        return;
    }
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t i = 0;
    while (i < n) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (!is_word(ch)) {
            ++i;
            continue;
        }
        const size_t start = out.bytes.size();
        Py_ssize_t j = i;
        while (j < n) {
            ch = PyUnicode_READ(kind, data, j);
            if (!is_word(ch)) break;
            put_utf8(out.bytes, ch);
            ++j;
        }
        keep_token(out, start, j - i, stop, any_stop);
        i = j;
    }
}

// The UTF-8 bytes of a str, lone surrogates included; false with the exception set.
bool utf8_of(PyObject* s, std::string& out) {
    PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
    if (b == nullptr) return false;
    out.assign(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return true;
}

// A table of the strs of an iterable; false with the exception set.
bool fill_table(PyObject* iterable, Table& table, const char* what) {
    PyObject* it = PyObject_GetIter(iterable);
    if (it == nullptr) return false;
    std::string key;
    PyObject* item;
    while ((item = PyIter_Next(it)) != nullptr) {
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s must hold str, not %.80s", what, Py_TYPE(item)->tp_name);
            Py_DECREF(item);
            Py_DECREF(it);
            return false;
        }
        const bool ok = utf8_of(item, key);
        Py_DECREF(item);
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
        bool added;
        if (table.insert(key.data(), key.size(), &added) < 0) {
            PyErr_Format(PyExc_ValueError, "%s holds more than 2**31 - 1 terms", what);
            Py_DECREF(it);
            return false;
        }
    }
    Py_DECREF(it);
    return !PyErr_Occurred();
}

// The i-th text of a list, lower-cased when asked: a new reference, or nullptr with the
// exception set.
PyObject* text_at(PyObject* texts, Py_ssize_t i, bool lowercase) {
    PyObject* t = PyList_GET_ITEM(texts, i);
    if (!PyUnicode_Check(t)) {
        PyErr_Format(PyExc_TypeError, "texts[%zd] is %.80s, not str", i, Py_TYPE(t)->tp_name);
        return nullptr;
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(t) < 0) return nullptr;
#endif
    if (lowercase) return PyObject_CallMethod(t, "lower", nullptr);
    Py_INCREF(t);
    return t;
}

// A writable copy of n bytes (a bytearray, so that arrays made on it can be changed in place).
PyObject* bytes_of(const void* p, size_t n) {
    return PyByteArray_FromStringAndSize(static_cast<const char*>(p), static_cast<Py_ssize_t>(n));
}

// ---------------------------------------------------------------------------------- Scan

struct Stats {
    int64_t doc_freq;
    int64_t term_freq;
    int64_t last_doc;  // the last document counted in doc_freq
};

struct ScanObject {
    PyObject_HEAD
    Table* terms;
    Table* stop;
    std::vector<Stats>* stats;
    std::vector<uint64_t>* keys;  // each term's first 8 bytes, big-endian: orders most pairs of terms
    int64_t n_docs;
};

// The first 8 bytes of a term as a number that orders as the bytes do (zeros after a short one).
inline uint64_t order_key(const char* p, size_t n) {
    uint64_t k = 0;
    for (size_t i = 0; i < 8; ++i) k = (k << 8) | (i < n ? static_cast<unsigned char>(p[i]) : 0u);
    return k;
}

void scan_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<ScanObject*>(self);
    delete s->terms;
    delete s->stop;
    delete s->stats;
    delete s->keys;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* scan_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"stop_words", nullptr};
    PyObject* stop_words;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Scan", const_cast<char**>(kwlist), &stop_words)) return nullptr;
    auto* s = reinterpret_cast<ScanObject*>(type->tp_alloc(type, 0));
    if (s == nullptr) return nullptr;
    s->terms = new Table();
    s->stop = new Table();
    s->stats = new std::vector<Stats>();
    s->keys = new std::vector<uint64_t>();
    s->n_docs = 0;
    if (!fill_table(stop_words, *s->stop, "stop_words")) {
        Py_DECREF(s);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(s);
}

PyObject* scan_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    try {
        return scan_new_impl(type, args, kwds);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Counts one document's tokens into the scan's statistics; ``ids`` receives each token's term
// id. False with the exception set.
bool scan_doc(ScanObject* s, const DocTokens& doc, std::vector<int64_t>& ids) {
    auto& stats = *s->stats;
    const int64_t number = s->n_docs++;
    for (size_t k = 0; k < doc.size(); ++k) s->terms->prefetch(doc.hashes[k]);
    ids.resize(doc.size());
    for (size_t k = 0; k < doc.size(); ++k) {
        size_t n;
        const char* p = doc.at(k, &n);
        bool added;
        const int64_t id = s->terms->insert(p, n, doc.hashes[k], &added);
        if (id < 0) {
            PyErr_SetString(PyExc_ValueError, "the texts hold more than 2**31 - 1 distinct terms");
            return false;
        }
        if (added) {
            stats.push_back(Stats{0, 0, -1});
            s->keys->push_back(order_key(p, n));
        }
        ids[k] = id;
    }
    for (size_t k = 0; k < doc.size(); ++k) __builtin_prefetch(&stats[ids[k]]);
    for (size_t k = 0; k < doc.size(); ++k) {
        Stats& st = stats[ids[k]];
        st.term_freq += 1;
        if (st.last_doc != number) {
            st.last_doc = number;
            st.doc_freq += 1;
        }
    }
    return true;
}

PyObject* scan_add_impl(PyObject* self, PyObject* args) {
    auto* s = reinterpret_cast<ScanObject*>(self);
    PyObject* texts;
    int lowercase;
    if (!PyArg_ParseTuple(args, "O!p:add", &PyList_Type, &texts, &lowercase)) return nullptr;
    DocTokens doc;
    std::vector<int64_t> ids;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
        PyObject* t = text_at(texts, i, lowercase != 0);
        if (t == nullptr) return nullptr;
        tokens(t, *s->stop, doc);
        Py_DECREF(t);
        if (!scan_doc(s, doc, ids)) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* scan_add(PyObject* self, PyObject* args) {
    try {
        return scan_add_impl(self, args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// UTF-8 bytes sort as their code points do (surrogates included, written as three bytes).
inline bool bytes_less(const char* a, size_t na, const char* b, size_t nb) {
    const int c = std::memcmp(a, b, std::min(na, nb));
    return c != 0 ? c < 0 : na < nb;
}

PyObject* scan_totals_impl(PyObject* self, PyObject*) {
    auto* s = reinterpret_cast<ScanObject*>(self);
    const int64_t n = s->terms->size();
    // in the terms' order, so that the processes' totals merge in one sequential pass
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[i] = i;
    const Table& terms = *s->terms;
    std::sort(order.begin(), order.end(), [&](int64_t x, int64_t y) {
        size_t nx, ny;
        const char* px = terms.term(x, &nx);
        const char* py = terms.term(y, &ny);
        return bytes_less(px, nx, py, ny);
    });
    size_t blob_len;
    terms.arena(&blob_len);
    std::string blob;
    blob.reserve(blob_len);
    std::vector<int64_t> ends(static_cast<size_t>(n));
    std::vector<int64_t> df(static_cast<size_t>(n)), tf(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        size_t len;
        const char* p = terms.term(order[i], &len);
        blob.append(p, len);
        ends[i] = static_cast<int64_t>(blob.size());
        df[i] = (*s->stats)[order[i]].doc_freq;
        tf[i] = (*s->stats)[order[i]].term_freq;
    }
    PyObject* out[4] = {bytes_of(blob.data(), blob.size()), bytes_of(ends.data(), n * sizeof(int64_t)),
                        bytes_of(df.data(), n * sizeof(int64_t)), bytes_of(tf.data(), n * sizeof(int64_t))};
    if (out[0] == nullptr || out[1] == nullptr || out[2] == nullptr || out[3] == nullptr) {
        for (PyObject* o : out) Py_XDECREF(o);
        return nullptr;
    }
    return Py_BuildValue("(NNNN)", out[0], out[1], out[2], out[3]);
}

PyObject* scan_totals(PyObject* self, PyObject* unused) {
    try {
        return scan_totals_impl(self, unused);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* scan_add_counts_impl(PyObject* self, PyObject* args) {
    auto* s = reinterpret_cast<ScanObject*>(self);
    PyObject* texts;
    int lowercase;
    if (!PyArg_ParseTuple(args, "O!p:add_counts", &PyList_Type, &texts, &lowercase)) return nullptr;
    const Py_ssize_t n_texts = PyList_GET_SIZE(texts);
    const int64_t first_new = s->terms->size();
    std::vector<int64_t> indptr(static_cast<size_t>(n_texts) + 1, 0);
    std::vector<int32_t> indices, cols;
    std::vector<int32_t> data;
    DocTokens doc;
    std::vector<int64_t> ids;
    struct Entry {
        uint64_t key;
        int32_t id;
        int32_t count;
    };
    std::vector<Entry> row;
    const std::vector<uint64_t>& keys = *s->keys;
    for (Py_ssize_t i = 0; i < n_texts; ++i) {
        PyObject* t = text_at(texts, i, lowercase != 0);
        if (t == nullptr) return nullptr;
        tokens(t, *s->stop, doc);
        Py_DECREF(t);
        if (!scan_doc(s, doc, ids)) return nullptr;
        cols.assign(ids.begin(), ids.end());  // ids < 2**31 - 1: the table holds no more
        std::sort(cols.begin(), cols.end());
        const size_t lo = indices.size();
        for (size_t a = 0; a < cols.size();) {
            size_t z = a + 1;
            while (z < cols.size() && cols[z] == cols[a]) ++z;
            if (z - a > static_cast<size_t>(INT32_MAX)) {
                PyErr_SetString(PyExc_ValueError, "a term occurs more than 2**31 - 1 times in one document");
                return nullptr;
            }
            indices.push_back(cols[a]);
            data.push_back(static_cast<int32_t>(z - a));
            a = z;
        }
        // the row in the terms' own order, which is the vocabulary's: renumbering then keeps it
        // sorted, and the reading processes, not the one that renumbers, pay for the sort
        const size_t m = indices.size() - lo;
        row.resize(m);
        for (size_t k = 0; k < m; ++k) row[k] = {keys[indices[lo + k]], indices[lo + k], data[lo + k]};
        std::sort(row.begin(), row.end(), [&](const Entry& x, const Entry& y) {
            if (x.key != y.key) return x.key < y.key;
            size_t nx, ny;
            const char* px = s->terms->term(x.id, &nx);
            const char* py = s->terms->term(y.id, &ny);
            return bytes_less(px, nx, py, ny);
        });
        for (size_t k = 0; k < m; ++k) {
            indices[lo + k] = row[k].id;
            data[lo + k] = row[k].count;
        }
        indptr[static_cast<size_t>(i) + 1] = static_cast<int64_t>(indices.size());
    }
    // the terms this scan met first in this batch, in the order of their ids
    const Table& terms = *s->terms;
    const int64_t last = terms.size();
    std::string blob;
    std::vector<int64_t> ends(static_cast<size_t>(last - first_new));
    for (int64_t id = first_new; id < last; ++id) {
        size_t len;
        const char* p = terms.term(id, &len);
        blob.append(p, len);
        ends[static_cast<size_t>(id - first_new)] = static_cast<int64_t>(blob.size());
    }
    PyObject* out[5] = {bytes_of(blob.data(), blob.size()), bytes_of(ends.data(), ends.size() * sizeof(int64_t)),
                        bytes_of(indptr.data(), indptr.size() * sizeof(int64_t)),
                        bytes_of(indices.data(), indices.size() * sizeof(int32_t)),
                        bytes_of(data.data(), data.size() * sizeof(int32_t))};
    for (PyObject* o : out) {
        if (o == nullptr) {
            for (PyObject* q : out) Py_XDECREF(q);
            return nullptr;
        }
    }
    return Py_BuildValue("(LNNNNN)", static_cast<long long>(first_new), out[0], out[1], out[2], out[3], out[4]);
}

PyObject* scan_add_counts(PyObject* self, PyObject* args) {
    try {
        return scan_add_counts_impl(self, args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyMethodDef scan_methods[] = {
    {"add", scan_add, METH_VARARGS, "add(texts, lowercase): count the terms of a list of str."},
    {"add_counts", scan_add_counts, METH_VARARGS,
     "add_counts(texts, lowercase) -> (first, terms, ends, indptr, indices, data): add(), the terms "
     "first met in this batch (ids from first on), and the batch's counts on the scan's term ids."},
    {"totals", scan_totals, METH_NOARGS,
     "(term bytes, term ends, doc_freq, term_freq) so far, as bytearrays (UTF-8; int64 each)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot scan_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(scan_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scan_dealloc)},
    {Py_tp_methods, scan_methods},
    {Py_tp_doc, const_cast<char*>("Scan(stop_words): document and term frequencies of texts.")},
    {0, nullptr},
};

PyType_Spec scan_spec = {"tessaline._tokens.Scan", sizeof(ScanObject), 0, Py_TPFLAGS_DEFAULT, scan_slots};

// ---------------------------------------------------------------------------------- Count

struct CountObject {
    PyObject_HEAD
    Table* vocabulary;
    Table* stop;
};

void count_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CountObject*>(self);
    delete c->vocabulary;
    delete c->stop;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* count_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"vocabulary", "stop_words", nullptr};
    PyObject *vocabulary, *stop_words;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:Count", const_cast<char**>(kwlist), &vocabulary, &stop_words))
        return nullptr;
    auto* c = reinterpret_cast<CountObject*>(type->tp_alloc(type, 0));
    if (c == nullptr) return nullptr;
    c->vocabulary = new Table();
    c->stop = new Table();
    if (!fill_table(vocabulary, *c->vocabulary, "vocabulary") || !fill_table(stop_words, *c->stop, "stop_words")) {
        Py_DECREF(c);
        return nullptr;
    }
    // a column is a term's place in the vocabulary: a term listed twice would shift the rest
    const Py_ssize_t listed = PyObject_Length(vocabulary);
    if (listed < 0 || listed != c->vocabulary->size()) {
        if (listed >= 0) PyErr_SetString(PyExc_ValueError, "the vocabulary lists a term twice");
        Py_DECREF(c);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(c);
}

PyObject* count_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    try {
        return count_new_impl(type, args, kwds);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* count_count_impl(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<CountObject*>(self);
    PyObject* texts;
    int lowercase;
    if (!PyArg_ParseTuple(args, "O!p:count", &PyList_Type, &texts, &lowercase)) return nullptr;
    const Py_ssize_t n = PyList_GET_SIZE(texts);
    std::vector<int64_t> indptr(static_cast<size_t>(n) + 1, 0);
    std::vector<int32_t> indices;
    std::vector<int64_t> data;
    std::vector<int32_t> cols;
    DocTokens doc;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* t = text_at(texts, i, lowercase != 0);
        if (t == nullptr) return nullptr;
        tokens(t, *c->stop, doc);
        Py_DECREF(t);
        for (size_t k = 0; k < doc.size(); ++k) c->vocabulary->prefetch(doc.hashes[k]);
        cols.clear();
        for (size_t k = 0; k < doc.size(); ++k) {
            size_t len;
            const char* p = doc.at(k, &len);
            const int64_t id = c->vocabulary->find(p, len, doc.hashes[k]);
            if (id >= 0) cols.push_back(static_cast<int32_t>(id));
        }
        std::sort(cols.begin(), cols.end());
        for (size_t a = 0; a < cols.size();) {
            size_t z = a + 1;
            while (z < cols.size() && cols[z] == cols[a]) ++z;
            indices.push_back(cols[a]);
            data.push_back(static_cast<int64_t>(z - a));
            a = z;
        }
        indptr[static_cast<size_t>(i) + 1] = static_cast<int64_t>(indices.size());
    }
    PyObject* p = bytes_of(indptr.data(), indptr.size() * sizeof(int64_t));
    PyObject* x = bytes_of(indices.data(), indices.size() * sizeof(int32_t));
    PyObject* d = bytes_of(data.data(), data.size() * sizeof(int64_t));
    if (p == nullptr || x == nullptr || d == nullptr) {
        Py_XDECREF(p);
        Py_XDECREF(x);
        Py_XDECREF(d);
        return nullptr;
    }
    return Py_BuildValue("(NNN)", p, x, d);
}

PyObject* count_count(PyObject* self, PyObject* args) {
    try {
        return count_count_impl(self, args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* count_lookup(PyObject* self, PyObject* args);
PyObject* count_renumber(PyObject* self, PyObject* args);

PyMethodDef count_methods[] = {
    {"count", count_count, METH_VARARGS, "count(texts, lowercase) -> (indptr, indices, data) as bytes."},
    {"lookup", count_lookup, METH_VARARGS, "lookup(terms, ends) -> each term's column (int32 bytes; -1: none)."},
    {"renumber", count_renumber, METH_VARARGS,
     "renumber(columns, indptr, indices, data, wide=False) -> (indptr, indices, data, totals): "
     "counts on a scan's term ids (Scan.add_counts) on the vocabulary."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot count_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(count_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(count_dealloc)},
    {Py_tp_methods, count_methods},
    {Py_tp_doc, const_cast<char*>("Count(vocabulary, stop_words): term counts of texts as CSR rows.")},
    {0, nullptr},
};

PyType_Spec count_spec = {"tessaline._tokens.Count", sizeof(CountObject), 0, Py_TPFLAGS_DEFAULT, count_slots};

// ---------------------------------------------------------------------------------- merge

// A bytes-like argument, released on destruction.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    bool get(PyObject* o) {
        held = PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) == 0;
        return held;
    }
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    const char* data() const { return static_cast<const char*>(view.buf); }
    size_t size() const { return static_cast<size_t>(view.len); }
};

// One process's totals as merge reads them: its terms in order, the next one at ``at``.
struct Part {
    Buffer b[4];
    std::vector<int64_t> copies[3];  // of the numbers, when their bytes do not start at a multiple of 8
    const int64_t* ends = nullptr;
    const int64_t* df = nullptr;
    const int64_t* tf = nullptr;
    size_t n = 0, at = 0;
    const char* term(size_t i, size_t* len) const {
        const int64_t start = i == 0 ? 0 : ends[i - 1];
        *len = static_cast<size_t>(ends[i] - start);
        return b[0].data() + start;
    }
};

PyObject* merge_impl(PyObject*, PyObject* args) {
    PyObject* list_of_parts;
    if (!PyArg_ParseTuple(args, "O!:merge", &PyList_Type, &list_of_parts)) return nullptr;
    const Py_ssize_t k = PyList_GET_SIZE(list_of_parts);
    std::vector<Part> parts(static_cast<size_t>(k));
    size_t total = 0;
    for (Py_ssize_t p = 0; p < k; ++p) {
        PyObject* item = PyList_GET_ITEM(list_of_parts, p);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4) {
            PyErr_SetString(PyExc_TypeError, "merge takes a list of (bytes, ends, doc_freq, term_freq)");
            return nullptr;
        }
        Part& part = parts[p];
        for (int i = 0; i < 4; ++i)
            if (!part.b[i].get(PyTuple_GET_ITEM(item, i))) return nullptr;
        const size_t n = part.b[1].size() / sizeof(int64_t);
        if (part.b[1].size() % sizeof(int64_t) != 0 || part.b[2].size() != part.b[1].size() ||
            part.b[3].size() != part.b[1].size()) {
            PyErr_SetString(PyExc_ValueError, "merge: the ends and counts of a part differ in length");
            return nullptr;
        }
        part.n = n;
        // Bytes that came through a byte stream (a cluster's messages) may start anywhere; the
        // numbers are read in place only where they are aligned.
        const int64_t* numbers[3];
        for (int i = 0; i < 3; ++i) {
            const char* at = part.b[i + 1].data();
            if (reinterpret_cast<uintptr_t>(at) % alignof(int64_t) == 0) {
                numbers[i] = reinterpret_cast<const int64_t*>(at);
            } else {
                part.copies[i].resize(n);
                if (n > 0) std::memcpy(part.copies[i].data(), at, n * sizeof(int64_t));
                numbers[i] = part.copies[i].data();
            }
        }
        part.ends = numbers[0];
        part.df = numbers[1];
        part.tf = numbers[2];
        // every term inside the part's bytes, in increasing order: what the merge relies on
        int64_t start = 0;
        const char* prev = nullptr;
        size_t prev_len = 0;
        for (size_t i = 0; i < n; ++i) {
            if (part.ends[i] < start || static_cast<size_t>(part.ends[i]) > part.b[0].size()) {
                PyErr_SetString(PyExc_ValueError, "merge: a term ends outside its part's bytes");
                return nullptr;
            }
            const char* t = part.b[0].data() + start;
            const size_t len = static_cast<size_t>(part.ends[i] - start);
            if (prev != nullptr && !bytes_less(prev, prev_len, t, len)) {
                PyErr_SetString(PyExc_ValueError, "merge: the terms of a part are not in increasing order");
                return nullptr;
            }
            prev = t;
            prev_len = len;
            start = part.ends[i];
        }
        total += n;
    }
    // a heap of the parts by their next term (the lower part first among equals)
    auto after = [&](size_t x, size_t y) {
        size_t nx, ny;
        const char* px = parts[x].term(parts[x].at, &nx);
        const char* py = parts[y].term(parts[y].at, &ny);
        const int c = std::memcmp(px, py, std::min(nx, ny));
        if (c != 0) return c > 0;
        if (nx != ny) return nx > ny;
        return x > y;
    };
    std::vector<size_t> heap;
    for (size_t p = 0; p < parts.size(); ++p)
        if (parts[p].n > 0) heap.push_back(p);
    std::make_heap(heap.begin(), heap.end(), after);
    std::vector<std::pair<const char*, size_t>> merged;
    std::vector<int64_t> sdf, stf;
    merged.reserve(std::min(total, size_t{1} << 24));
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const size_t p = heap.back();
        Part& part = parts[p];
        size_t len;
        const char* t = part.term(part.at, &len);
        if (!merged.empty() && merged.back().second == len && std::memcmp(merged.back().first, t, len) == 0) {
            sdf.back() += part.df[part.at];
            stf.back() += part.tf[part.at];
        } else {
            if (merged.size() >= static_cast<size_t>(INT32_MAX)) {
                PyErr_SetString(PyExc_ValueError, "the texts hold more than 2**31 - 1 distinct terms");
                return nullptr;
            }
            merged.emplace_back(t, len);
            sdf.push_back(part.df[part.at]);
            stf.push_back(part.tf[part.at]);
        }
        if (++part.at < part.n) {
            std::push_heap(heap.begin(), heap.end(), after);
        } else {
            heap.pop_back();
        }
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(merged.size());
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* u = PyUnicode_DecodeUTF8(merged[i].first, static_cast<Py_ssize_t>(merged[i].second),
                                           "surrogatepass");
        if (u == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, u);
    }
    PyObject* d = bytes_of(sdf.data(), n * sizeof(int64_t));
    PyObject* t = bytes_of(stf.data(), n * sizeof(int64_t));
    if (d == nullptr || t == nullptr) {
        Py_DECREF(list);
        Py_XDECREF(d);
        Py_XDECREF(t);
        return nullptr;
    }
    return Py_BuildValue("(NNN)", list, d, t);
}

PyObject* merge(PyObject* self, PyObject* args) {
    try {
        return merge_impl(self, args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// ---------------------------------------------------------------------------------- renumber

// The n numbers of a buffer of T: in place when aligned, else copied into ``copy``.
template <typename T>
const T* numbers_of(const Buffer& b, std::vector<T>& copy) {
    const size_t n = b.size() / sizeof(T);
    if (reinterpret_cast<uintptr_t>(b.data()) % alignof(T) == 0) return reinterpret_cast<const T*>(b.data());
    copy.resize(n);
    if (n > 0) std::memcpy(copy.data(), b.data(), n * sizeof(T));
    return copy.data();
}

PyObject* count_lookup_impl(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<CountObject*>(self);
    PyObject *given_terms, *given_ends;
    if (!PyArg_ParseTuple(args, "OO:lookup", &given_terms, &given_ends)) return nullptr;
    Buffer b[2];
    if (!b[0].get(given_terms) || !b[1].get(given_ends)) return nullptr;
    if (b[1].size() % sizeof(int64_t) != 0) {
        PyErr_SetString(PyExc_ValueError, "lookup: ends must be int64");
        return nullptr;
    }
    std::vector<int64_t> c_ends;
    const int64_t* ends = numbers_of(b[1], c_ends);
    const size_t n = b[1].size() / sizeof(int64_t);
    for (size_t t = 0, start = 0; t < n; ++t) {
        if (ends[t] < static_cast<int64_t>(start) || static_cast<size_t>(ends[t]) > b[0].size()) {
            PyErr_Format(PyExc_ValueError, "lookup: term %zu ends outside the terms' bytes", t);
            return nullptr;
        }
        start = static_cast<size_t>(ends[t]);
    }
    std::vector<int32_t> column(n);
    const char* blob = b[0].data();
    const Table& vocabulary = *c->vocabulary;
    Py_BEGIN_ALLOW_THREADS;
    constexpr size_t kAhead = 16;
    std::vector<uint64_t> hashes(std::min(n, kAhead));
    for (size_t t0 = 0; t0 < n; t0 += kAhead) {
        const size_t t1 = std::min(n, t0 + kAhead);
        for (size_t t = t0; t < t1; ++t) {
            const int64_t start = t == 0 ? 0 : ends[t - 1];
            hashes[t - t0] = hash_bytes(blob + start, static_cast<size_t>(ends[t] - start));
            vocabulary.prefetch(hashes[t - t0]);
        }
        for (size_t t = t0; t < t1; ++t) {
            const int64_t start = t == 0 ? 0 : ends[t - 1];
            column[t] = static_cast<int32_t>(
                vocabulary.find(blob + start, static_cast<size_t>(ends[t] - start), hashes[t - t0]));
        }
    }
    Py_END_ALLOW_THREADS;
    return bytes_of(column.data(), n * sizeof(int32_t));
}

PyObject* count_lookup(PyObject* self, PyObject* args) {
    try {
        return count_lookup_impl(self, args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// A row's (column, count) pairs sorted by column, when they are not already.
template <typename C>
void sort_pairs(int32_t* cols, C* counts, size_t n, std::vector<std::pair<int32_t, C>>& pairs) {
    bool sorted = true;
    for (size_t k = 1; k < n && sorted; ++k) sorted = cols[k - 1] < cols[k];
    if (sorted) return;
    pairs.resize(n);
    for (size_t k = 0; k < n; ++k) pairs[k] = {cols[k], counts[k]};
    std::sort(pairs.begin(), pairs.end());
    for (size_t k = 0; k < n; ++k) {
        cols[k] = pairs[k].first;
        counts[k] = pairs[k].second;
    }
}

PyObject* count_renumber_impl(PyObject* self, PyObject* args) {
    auto* c = reinterpret_cast<CountObject*>(self);
    PyObject* given[4];
    int wide = 0;
    if (!PyArg_ParseTuple(args, "OOOO|p:renumber", &given[0], &given[1], &given[2], &given[3], &wide)) return nullptr;
    Buffer b[4];
    for (int i = 0; i < 4; ++i)
        if (!b[i].get(given[i])) return nullptr;
    if (b[0].size() % sizeof(int32_t) != 0 || b[1].size() % sizeof(int64_t) != 0 || b[1].size() == 0 ||
        b[2].size() % sizeof(int32_t) != 0 || b[3].size() != b[2].size()) {
        PyErr_SetString(PyExc_ValueError, "renumber: the arrays' lengths do not fit together");
        return nullptr;
    }
    std::vector<int64_t> c_indptr;
    std::vector<int32_t> c_columns, c_indices, c_data;
    const int32_t* columns = numbers_of(b[0], c_columns);
    const int64_t* indptr = numbers_of(b[1], c_indptr);
    const int32_t* indices = numbers_of(b[2], c_indices);
    const int32_t* data = numbers_of(b[3], c_data);
    const size_t n_ids = b[0].size() / sizeof(int32_t);
    const size_t rows = b[1].size() / sizeof(int64_t) - 1;
    const int64_t entries = static_cast<int64_t>(b[2].size() / sizeof(int32_t));
    const int64_t n_columns = c->vocabulary->size();
    // every bound the loops rely on, before them
    for (size_t t = 0; t < n_ids; ++t) {
        if (columns[t] < -1 || columns[t] >= n_columns) {
            PyErr_Format(PyExc_ValueError, "renumber: columns[%zu] is %d, outside -1 .. %lld", t, columns[t],
                         static_cast<long long>(n_columns - 1));
            return nullptr;
        }
    }
    if (indptr[0] != 0 || indptr[rows] != entries) {
        PyErr_SetString(PyExc_ValueError, "renumber: indptr does not span the entries");
        return nullptr;
    }
    for (size_t r = 0; r < rows; ++r) {
        if (indptr[r + 1] < indptr[r]) {
            PyErr_Format(PyExc_ValueError, "renumber: indptr decreases at row %zu", r);
            return nullptr;
        }
    }
    for (int64_t k = 0; k < entries; ++k) {
        if (indices[k] < 0 || static_cast<size_t>(indices[k]) >= n_ids) {
            PyErr_Format(PyExc_ValueError, "renumber: entry %lld names term %d of %zu", static_cast<long long>(k),
                         indices[k], n_ids);
            return nullptr;
        }
    }
    std::vector<int64_t> out_indptr(rows + 1, 0);
    std::vector<int32_t> out_indices(static_cast<size_t>(entries));
    std::vector<int32_t> out_data(static_cast<size_t>(entries));
    std::vector<int64_t> out_wide;
    std::vector<int64_t> totals(rows);
    std::vector<std::pair<int32_t, int32_t>> pairs;
    int64_t kept = 0;
    Py_BEGIN_ALLOW_THREADS;
    for (size_t r = 0; r < rows; ++r) {
        const int64_t lo = kept;
        int64_t sum = 0;
        for (int64_t k = indptr[r]; k < indptr[r + 1]; ++k) {
            const int32_t col = columns[indices[k]];
            if (col < 0) continue;
            out_indices[kept] = col;
            out_data[kept] = data[k];
            sum += data[k];
            ++kept;
        }
        sort_pairs(out_indices.data() + lo, out_data.data() + lo, static_cast<size_t>(kept - lo), pairs);
        out_indptr[r + 1] = kept;
        totals[r] = sum;
    }
    if (wide) out_wide.assign(out_data.begin(), out_data.begin() + kept);
    Py_END_ALLOW_THREADS;
    PyObject* p = bytes_of(out_indptr.data(), out_indptr.size() * sizeof(int64_t));
    PyObject* x = bytes_of(out_indices.data(), static_cast<size_t>(kept) * sizeof(int32_t));
    PyObject* d = wide ? bytes_of(out_wide.data(), static_cast<size_t>(kept) * sizeof(int64_t))
                       : bytes_of(out_data.data(), static_cast<size_t>(kept) * sizeof(int32_t));
    PyObject* t = bytes_of(totals.data(), totals.size() * sizeof(int64_t));
    if (p == nullptr || x == nullptr || d == nullptr || t == nullptr) {
        Py_XDECREF(p);
        Py_XDECREF(x);
        Py_XDECREF(d);
        Py_XDECREF(t);
        return nullptr;
    }
    return Py_BuildValue("(NNNN)", p, x, d, t);
}

PyObject* count_renumber(PyObject* self, PyObject* args) {
    try {
        return count_renumber_impl(self, args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyMethodDef module_methods[] = {
    {"merge", merge, METH_VARARGS,
     "merge(parts): the term statistics of several Scan.totals() added up, as (terms in "
     "alphabetical order, doc_freq, term_freq), the counts as int64 bytearrays."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------- module

int exec_tokens(PyObject* module) {
    PyObject* scan = PyType_FromSpec(&scan_spec);
    if (scan == nullptr) return -1;
    if (PyModule_AddObject(module, "Scan", scan) < 0) {
        Py_DECREF(scan);
        return -1;
    }
    PyObject* count = PyType_FromSpec(&count_spec);
    if (count == nullptr) return -1;
    if (PyModule_AddObject(module, "Count", count) < 0) {
        Py_DECREF(count);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot tokens_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_tokens)},
    {0, nullptr},
};

PyModuleDef tokens_def = {
    PyModuleDef_HEAD_INIT, "_tokens", "Tokenising and counting of the text reader (private).", 0, module_methods, tokens_slots, nullptr,
    nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tokens(void) { return PyModuleDef_Init(&tokens_def); }
