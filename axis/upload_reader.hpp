// The upload reader's I/O: one short burst of non-blocking reads, then the pure decode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "axis_handle.hpp"
#include "kelmir.h"
#include "upload_schedule.hpp"

namespace zk::axis {

// Up to five reads, the first at once; decodes the bytes of the first read that brought
// any after the port's time-outs are back. KELMIR_OK with `out` filled;
// KELMIR_ERR_NOT_OPEN, KELMIR_ERR_NO_FRAME (with their texts) or KELMIR_ERR_TIMEOUT
// (nothing arrived, text unchanged) with `out` untouched.
std::int32_t read_upload(axis_handle& handle, axis_upload_data& out);

}  // namespace zk::axis
