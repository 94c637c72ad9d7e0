#pragma once
// One page of a page-number server query and the count that the server reported.

#include <cstdint>
#include <memory>
#include <vector>

template <class Item>
class QVPageResult {
public:
    static std::shared_ptr<QVPageResult> pageResultWithList(std::vector<Item> list, int64_t count) {
        auto result = std::make_shared<QVPageResult>();
        result->list = std::move(list);
        result->count = count;
        return result;
    }

    std::vector<Item> list;
    int64_t count = 0;
};
