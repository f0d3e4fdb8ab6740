#pragma once
// The receipts of personal opens on the service double: POST /v1/personal/opened, signed with
// the device key (the service double's check) and carrying exactly "artifact_id" and "txn", 32
// hex digits each. Accepted receipts are kept in arrival order. Test code only.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kyv_testing/service_double.hpp"

namespace kyv_testing {

class ReceiptDouble {
 public:
  using Id = std::array<std::uint8_t, 16>;
  struct Receipt {
    std::string account;  // who signed it
    Id artifact_id{};
    Id txn{};
  };

  // Serves the receipts on `service`, which must outlive this value.
  explicit ReceiptDouble(ServiceDouble& service);
  ~ReceiptDouble();
  ReceiptDouble(const ReceiptDouble&) = delete;
  ReceiptDouble& operator=(const ReceiptDouble&) = delete;

  std::vector<Receipt> receipts() const;
  // Runs for each accepted receipt before it is answered (on a server thread).
  void on_receipt(std::function<void(const Receipt&)> hook);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kyv_testing
