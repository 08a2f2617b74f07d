#pragma once
// A database test whose suite shares one fake marketplace (starting the
// Python fake for every test would be slow); it is reset before each test.

#include "support/fake_marketplace.hpp"
#include "support/test_database.hpp"

namespace nd::test {

class MarketplaceDatabaseTest : public DatabaseTest {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    market_ = new FakeMarketplace();
  }
  static void TearDownTestSuite() {
    delete market_;
    market_ = nullptr;
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    market_->reset();
  }
  static FakeMarketplace& market() { return *market_; }

 private:
  static inline FakeMarketplace* market_ = nullptr;
};

}  // namespace nd::test
