#include "vantorel_protocol/py/names.hpp"

#include <cstdint>
#include <vector>

namespace vantorel::py {

str interned(const char *name) {
    auto text = reinterpret_steal<str>(PyUnicode_InternFromString(name));
    if (!text) throw error_already_set();
    return text;
}

namespace {

// The interned strs of the literals seen so far, by address: open addressing
// with linear probing, kept at most half full, so that a lookup (on the path
// of every attribute read by name) is a multiply, a mask and a compare or two.
class LiteralTable {
public:
    PyObject *find_or_add(const char *literal) {
        for (std::size_t i = slot_of(literal);; i = (i + 1) & mask()) {
            if (slots_[i].literal == literal) return slots_[i].name;
            if (slots_[i].literal == nullptr) break;
        }
        PyObject *name = interned(literal).release().ptr();
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(literal, name);
        ++used_;
        return name;
    }

private:
    struct Slot {
        const char *literal = nullptr;
        PyObject *name = nullptr;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    // Literals lie packed side by side: a multiplicative hash spreads their
    // neighbouring addresses over the table.
    std::size_t slot_of(const char *literal) const {
        const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(literal));
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask();
    }
    void place(const char *literal, PyObject *name) {
        std::size_t i = slot_of(literal);
        while (slots_[i].literal != nullptr) i = (i + 1) & mask();
        slots_[i] = {literal, name};
    }
    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        for (const Slot &slot : old) {
            if (slot.literal != nullptr) place(slot.literal, slot.name);
        }
    }

    std::vector<Slot> slots_ = std::vector<Slot>(64);  // a power of two
    std::size_t used_ = 0;
};

}  // namespace

handle literal_name(const char *literal) {
    static auto *table = new LiteralTable();  // never destroyed, as the strs it holds
    return table->find_or_add(literal);
}

bool truthy(handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw error_already_set();
    return result != 0;
}

bool compare(handle a, handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw error_already_set();
    return result != 0;
}

}  // namespace vantorel::py
