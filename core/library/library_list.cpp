// The list of every item newest first: its order, kept between changes of the index, and its text,
// kept until the index changes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/forms/item_json.hpp"
#include "core/library/library.hpp"

namespace kivo {

void Library::index_changing() {
    list_text_.reset();
    ++index_generation_;
}

namespace {

// Whether item a lists before item b: createdAt descending, then id descending, byte for byte.
bool lists_before(const LibraryItem& a, const LibraryItem& b) {
    if (const int c = a.created_at.compare(b.created_at); c != 0) return c > 0;
    return a.id.compare(b.id) > 0;
}

// Whether the positions list the items strictly newest first (no two alike in both keys), so that
// they are the one order a stable sort would give.
bool strictly_listed(const std::vector<LibraryItem>& items, const std::vector<std::uint32_t>& order) {
    if (order.size() != items.size()) return false;
    for (const std::uint32_t position : order)
        if (position >= items.size()) return false;
    for (std::size_t k = 1; k < order.size(); ++k)
        if (!lists_before(items[order[k - 1]], items[order[k]])) return false;
    return true;
}

}  // namespace

void Library::sort_list_order(const std::vector<LibraryItem>& items) {
    // Most changes keep the order (a title, a thumbnail, an upload) or add the newest item at the
    // end of the index, which lists first: either is checked in one pass before anything is sorted.
    if (strictly_listed(items, list_order_)) return;
    list_order_.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) list_order_[k] = static_cast<std::uint32_t>(items.size() - 1 - k);
    if (strictly_listed(items, list_order_)) return;
    for (std::size_t k = 0; k < items.size(); ++k) list_order_[k] = static_cast<std::uint32_t>(k);
    std::stable_sort(list_order_.begin(), list_order_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return lists_before(items[a], items[b]); });
}

Result<Library::ListText> Library::list_text() {
    std::vector<LibraryItem> listed;
    std::uint64_t generation = 0;
    {
        KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
        if (list_text_) return list_text_;
        const std::vector<LibraryItem>& items = index.view().items;
        sort_list_order(items);
        listed.reserve(items.size());
        for (const std::uint32_t position : list_order_) listed.push_back(items[position].clone());
        generation = index_generation_;
    }
    std::vector<const LibraryItem*> order;
    order.reserve(listed.size());
    for (const LibraryItem& item : listed) order.push_back(&item);
    auto text = std::make_shared<const JsonResult<std::string>>(library_items_text(order));
    std::lock_guard lock(index_mutex_);
    if (index_generation_ == generation) list_text_ = text;
    return ListText(std::move(text));
}

}  // namespace kivo
