#pragma once

namespace velmora::routers {

/// Fills the process-wide route table.
void init();

}  // namespace velmora::routers
