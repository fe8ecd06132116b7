#pragma once

#include "web/controller.hpp"

namespace velmora::controllers {

/// Base of the service's controllers.
class CommonsController : public web::Controller {};

}  // namespace velmora::controllers
