// The table of one path, filled with that path's instantiations of every order (the order column of
// functions.def). Included once, by the path's own translation unit, so every function it names is
// compiled for that path only.
#pragma once

#include "ext/dispatch/path_table.h"
#include "ext/orders/order_bulk.h"
#include "ext/orders/order_dense.h"
#include "ext/orders/order_dense_widened.h"
#include "ext/orders/order_exact.h"
#include "ext/orders/order_many_dense.h"
#include "ext/orders/order_many_pq.h"
#include "ext/orders/order_pq.h"

namespace ostrel_simd::ext {

template <class Path>
constexpr PathTable path_table_of(const char* name) {
    return PathTable{
        Path::kId,
        name,
#define OSTREL_EXT_FN(name, audit, ret, params, args, order, ...) order,
#include "ext/functions.def"
#undef OSTREL_EXT_FN
    };
}

}  // namespace ostrel_simd::ext
