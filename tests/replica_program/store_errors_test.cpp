// The store says why a document was not recorded by the kind of its error,
// which the page API turns into its status; the text is only shown.
#include "store.h"
#include "store_inputs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tovek::replica {
namespace {

using testing_inputs::invoice;
using testing_inputs::test_key;

TEST(StoreRecordErrors, ASecondDocumentWithTheSameNumberIsADuplicate)
{
    testing::TempDir dir;
    auto store = Store::open(dir / "replica.db", test_key(), StoreMode::ReadWrite);
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE((*store)->record_document(invoice("F-1"), "2026-12-01T00:00:00Z").ok());

    auto again = (*store)->record_document(invoice("F-1"), "2026-12-01T00:00:01Z");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, RecordErrorKind::DuplicateNumber);
    EXPECT_EQ(again.error().text, "Doklad s týmto číslom už existuje.");
}

TEST(StoreRecordErrors, AReadOnlyStoreRefusesAsAPlainFailure)
{
    testing::TempDir dir;
    {
        auto created = Store::open(dir / "replica.db", test_key(), StoreMode::ReadWrite);
        ASSERT_TRUE(created.ok()) << created.error();
    }
    auto store = Store::open(dir / "replica.db", test_key(), StoreMode::ReadOnly);
    ASSERT_TRUE(store.ok()) << store.error();

    auto refused = (*store)->record_document(invoice("F-1"), "2026-12-01T00:00:00Z");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, RecordErrorKind::Failed);
}

} // namespace
} // namespace tovek::replica
