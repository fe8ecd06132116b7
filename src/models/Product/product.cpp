#include "models/Product/product.hpp"

#include "store/schema.hpp"

namespace velmora::models::Product {

void init() {
  store::register_record(store::schema::ProductType());
  store::register_record(store::schema::ProductUpgrade());
}

}  // namespace velmora::models::Product
