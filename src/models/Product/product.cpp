/*
 * Passes both product schemas to the store's registration; it runs no query itself.
 */
#include "models/Product/product.hpp"

#include "models/schema.hpp"

namespace velmora::models::Product {

void init() {
  store::register_record(schema::ProductType());
  store::register_record(schema::ProductUpgrade());
}

}  // namespace velmora::models::Product
