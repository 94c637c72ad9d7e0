#pragma once
// One page of a cursor-based server query and the cursor of the next page.

#include <memory>
#include <string>
#include <vector>

template <class Item>
class QVCursorResult {
public:
    static std::shared_ptr<QVCursorResult> cursorResultWithList(std::vector<Item> list, std::string cursor) {
        auto result = std::make_shared<QVCursorResult>();
        result->list = std::move(list);
        result->cursor = std::move(cursor);
        return result;
    }

    std::vector<Item> list;
    std::string cursor;
};
