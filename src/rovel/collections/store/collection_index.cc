// The store's index definition: built from the options when the store is
// made, rebuilt with inline ids when a directory store is opened, and from
// then on replaced only by compare-and-swap.
#include "rovel/collections/store/collection.h"

#include "rovel/collections/index/text_index.h"

#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

void Collection::buildIndexSpec() {
  wire::InternTable* intern = inline_ ? nullptr : intern_.get();
  indexSpec s = inline_ ? newInlineIndexSpec(indexedCat_, indexedVal_)
                        : newIndexSpec(intern, indexedCat_, indexedVal_);
  s.setComponentAttrs(intern, indexedCatComp_, indexedValComp_);
  compRefused_ = s.setComposites(intern, indexedComps_, false);
  textRefused_ = setTexts(s, intern, indexedTexts_);
  s.textSealed = &textSealed_;
  spec_.store(std::make_shared<const indexSpec>(std::move(s)), std::memory_order_release);
  specChanges_.fetch_add(1, std::memory_order_release);
}

void Collection::setInlineForOpen(bool v) {
  const bool was = inline_;
  // The names installed so far move to the other form.
  const NameList hot = HotAttrNames();
  inline_ = v;
  if (v != was) {
    installHotNames(hot);
    buildIndexSpec();
  }
}

bool Collection::setIndexedAttrs(const NameList& cat, const NameList& val) {
  wire::InternTable* intern = inline_ ? nullptr : intern_.get();
  IndexSpecPtr cur = spec();
  for (;;) {
    indexSpec s = inline_ ? newInlineIndexSpec(cat, val) : newIndexSpec(intern, cat, val);
    s.setComponentAttrs(intern, indexedCatComp_, indexedValComp_);
    (void)s.setComposites(intern, indexedComps_, false);
    s.texts = cur->texts;
    s.textIntern = cur->textIntern;
    s.textSealed = &textSealed_;
    s.gen = s.signature();
    if (cur && cur->gen == s.gen && cur->equalIDs(s)) return false;
    if (casSpec(cur, std::make_shared<const indexSpec>(std::move(s)))) return true;
  }
}

bool Collection::casSpec(IndexSpecPtr& expected, IndexSpecPtr next) {
  if (!spec_.compare_exchange_strong(expected, std::move(next), std::memory_order_acq_rel)) return false;
  specChanges_.fetch_add(1, std::memory_order_release);
  return true;
}

}  // namespace rovel::collections
