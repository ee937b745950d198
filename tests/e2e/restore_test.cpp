// Putting prices back, end to end: a discount run against the demo shop, then a preview and a
// restore of that run's first price log in the shop as it is a little later (an item sold, one
// newly listed), with a skip rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

json::object item(const std::string& id, std::int64_t price) {
    return {{"id", id}, {"name", "商品 " + id}, {"price", price}, {"public", true}};
}

using Restore = ShopTest;

TEST_F(Restore, APriceLogPutsTheShopBackAndLeavesWhatItDoesNotNameAlone) {
    // The shop of the discount run: "low" is below the floor and kept, "gone" is sold before the
    // restore.
    ASSERT_NO_FATAL_FAILURE(
        openShop(json::array{item("coat", 5000), item("kettle", 3100), item("signed", 6000),
                             item("low", 2500), item("gone", 4000)}));
    std::map<std::string, std::int64_t> before;
    for (const auto& [id, r] : recorded(market().state())) before[id] = r.price;
    const auto discount = run();
    ASSERT_EQ(discount.status, 0) << discount.out << discount.err;
    const auto logs = priceLogs(workDir());
    ASSERT_EQ(logs.size(), 2u);
    const std::string file = "ZelkoraLog/" + logs[0].filename().string();

    // The shop later: as the discount left it, without the sold item, with a new one.
    json::array later;
    for (const auto& [id, r] : recorded(market().state()))
        if (id != "gone") later.push_back(item(id, r.price));
    later.push_back(item("fresh", 4500));
    ASSERT_NO_FATAL_FAILURE(openShop(later));
    std::map<std::string, std::int64_t> discounted;
    for (const auto& [id, r] : recorded(market().state())) discounted[id] = r.price;
    ASSERT_EQ(discounted.at("coat"), 4900);
    ASSERT_EQ(discounted.at("signed"), 5900);

    const std::string rules = workDir() + "/rules.csv";
    std::ofstream(rules, std::ios::binary) << "item_id,step\nsigned,skip\n";
    const Env env = this->env({{"ZELKORA_RULES", rules}});
    auto processing = [&](const std::string& id) {
        return "Processing " + market().origin() + "/sell/edit/" + id;
    };
    const std::string unlisted = "価格ログ " + file +
                                 " の商品のうち、出品中の商品一覧にないもの（売れたか削除された商品"
                                 "。手を付けていません）: 1 件: \"gone\"";
    const std::string skipLine = "商品 signed はルール（skip、商品の行）によりそのままにします";
    const std::string freshLine = "商品 fresh は価格ログにないためそのままにします";

    // The preview: the same lines, nothing typed or saved, one price log file.
    const auto dry = runTool(workDir(), env, 120s, {"--restore", file, "-n"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(dry.outLines(),
              (std::vector<std::string>{
                  "App Version: 1.0.0",
                  "出品中の商品一覧からログファイル作成開始",
                  "出品中の商品一覧からログファイル作成終了",
                  processing("coat"),
                  "商品 coat の価格は 4900 → 5000 に戻ります（プレビュー: 変更しません）",
                  processing("kettle"),
                  "商品 kettle の価格は 3000 → 3100 に戻ります（プレビュー: 変更しません）",
                  processing("low"),
                  "商品 low の価格 2500 は価格ログと同じためそのままにします",
                  skipLine,
                  freshLine,
              }))
        << dry.out;
    const auto dryLog = dry.logMessages();
    ASSERT_GE(dryLog.size(), 2u);
    EXPECT_EQ(dryLog[dryLog.size() - 2],
              "プレビュー終了: 価格が戻る商品は 2 件です（何も変更していません）");
    EXPECT_EQ(dryLog.back(), unlisted);
    for (const auto& [id, r] : recorded(market().state())) {
        EXPECT_EQ(r.saves, std::vector<std::string>{}) << id;
        EXPECT_EQ(r.inputs, 0u) << id;
    }
    EXPECT_EQ(priceLogs(workDir()).size(), 3u);

    // The restore: every saved price is the one before the discount, as the first shop held it.
    const auto restore = runTool(workDir(), env, 120s, {"--restore", file});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    const auto out = restore.outLines();
    for (const std::string line :
         {"商品 coat の価格を 4900 → 5000 に戻します",
          "商品 kettle の価格を 3000 → 3100 に戻します", "商品 coat の価格変更完了",
          "商品 kettle の価格変更完了", skipLine.c_str(), freshLine.c_str()})
        EXPECT_EQ(std::count(out.begin(), out.end(), line), 1) << line << "\n" << restore.out;
    EXPECT_EQ(std::count(out.begin(), out.end(), processing("signed")), 0) << restore.out;
    EXPECT_EQ(std::count(out.begin(), out.end(), processing("fresh")), 0) << restore.out;
    const auto restoreLog = restore.logMessages();
    ASSERT_GE(restoreLog.size(), 2u);
    EXPECT_EQ(restoreLog[restoreLog.size() - 2], unlisted) << restore.err;
    // low is the same as in the file; signed has its skip rule and fresh is not in the file.
    EXPECT_EQ(restoreLog.back(),
              "復元終了: 価格を戻した商品 2 件、そのままの商品 1 件、スキップした商品 2 件、処理で"
              "きなかった商品 0 件");
    const auto shop = recorded(market().state());
    for (const auto& [id, r] : shop) {
        if (r.saves.empty()) continue;
        EXPECT_EQ(r.saves, std::vector<std::string>{std::to_string(before.at(id))}) << id;
    }
    EXPECT_EQ(shop.at("coat").price, before.at("coat"));
    EXPECT_EQ(shop.at("kettle").price, before.at("kettle"));
    EXPECT_EQ(shop.at("low").saves, std::vector<std::string>{});
    EXPECT_EQ(shop.at("signed").saves, std::vector<std::string>{});
    EXPECT_EQ(shop.at("signed").price, 5900);
    EXPECT_EQ(shop.at("fresh").saves, std::vector<std::string>{});
    EXPECT_EQ(shop.at("fresh").inputs, 0u);
    // The restore leaves its own two price logs, the second with the prices put back.
    const auto after = priceLogs(workDir());
    ASSERT_EQ(after.size(), 5u);
    const std::string last = readFile(after.back().string());
    EXPECT_NE(last.find("商品 coat：商品名「商品 coat」 現在価格（Before）=5000円"),
              std::string::npos)
        << last;
}

}  // namespace
}  // namespace zelkora::testing
