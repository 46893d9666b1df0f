// The cloud password in the system keyring, end to end: the real shell with the editor page, a
// real Secret Service (gnome-keyring on a bus of the test's own) and the nginx WebDAV server.
#include "DavServer.h"
#include "EditorSession.h"
#include "SecretServiceBus.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "platform/Base64.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const std::string user = "lumo-user";
const std::string password = "kept s3cret";

std::string text(EditorSession& s, const std::string& selector) {
    auto v = s.value("document.querySelector('" + selector + "').textContent");
    return v.is_string() ? v.get<std::string>() : "";
}

bool fill(EditorSession& s, const std::string& selector, const std::string& value) {
    return s.value("(function(){var e=document.querySelector('" + selector +
                   "');e.value=" + JsonValue(value).dump() +
                   ";e.dispatchEvent(new Event('change'));return true;})()") == true;
}

// What the keyring holds for this origin and user, as another client of it reads it.
std::string keyringEntry(const test::SecretServiceBus& bus, const std::string& origin) {
    auto r = test::runCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "secret-tool",
                               "lookup", "origin", origin, "user", user});
    return r.exitCode == 0 ? r.out : "<none>";
}

// Records every answer the shell gives the page's cloud requests, from here on: the values of
// their messages' promises and the calls into the cloud callbacks.
bool recordCallbacks(EditorSession& s) {
    return s.value(R"((function () {
  window.__heard = [];
  for (const name of ["__lumoCloudResult", "__lumoCloudKeyring"]) {
    const original = window[name];
    window[name] = (...args) => { window.__heard.push(JSON.stringify([name, ...args])); return original(...args); };
  }
  const lumo = window.webkit.messageHandlers.lumo;
  const post = lumo.postMessage;
  Object.defineProperty(lumo, "postMessage", { configurable: true, value: (m) => {
    const reply = post.call(lumo, m);
    if (m && (m.op === "cloud" || m.op === "cloudKeyring")) {
      reply.then((v) => window.__heard.push(JSON.stringify([m.op, v])));
    }
    return reply;
  } });
  return true;
})())") == true;
}

std::string origin(const test::DavServer& dav) {
    auto url = dav.url("/");
    return url.substr(0, url.size() - 1);
}

class CloudKeyringE2E : public ::testing::Test {
protected:
    void SetUp() override {
        bus = test::SecretServiceBus::start(true);
        ASSERT_TRUE(bus);
        dav = test::DavServer::start(user, password);
        ASSERT_TRUE(dav);
    }

    // A run of the shell on the keyring's bus with the astronaut open, the exposure lowered and
    // the cloud panel open.
    void startEditor(EditorSession& s, int exposure = -40) {
        ASSERT_TRUE(s.start({{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}))
            << s.shell.stderrText();
        auto id = s.addPhoto(astronaut);
        ASSERT_TRUE(s.openThroughPicker({id}));
        ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", exposure));
        ASSERT_TRUE(s.click("#open-cloud"));
    }

    bool backedUp(EditorSession& s) {
        return s.waitUntil("document.querySelector('#cloud-status').textContent == "
                           "'已备份：astronaut_edit.jpg'",
                           1200);
    }

    std::optional<test::SecretServiceBus> bus;
    std::optional<test::DavServer> dav;
};

TEST_F(CloudKeyringE2E, RemembersAcrossRunsWithoutThePageEverHoldingThePasswordThenForgets) {
    const std::string kept = "密码已存入系统密钥环，不在这里显示。";
    fs::path home;
    {
        EditorSession s;
        startEditor(s);
        home = s.home;
        ASSERT_TRUE(fill(s, "#cloud-address", dav->url("/backup")));
        ASSERT_TRUE(fill(s, "#cloud-user", user));
        ASSERT_TRUE(fill(s, "#cloud-password", password));
        ASSERT_TRUE(s.click("#cloud-remember-password"));
        ASSERT_TRUE(s.click("#cloud-backup"));
        ASSERT_TRUE(backedUp(s)) << text(s, "#cloud-status") << text(s, "#cloud-keyring");
        // The keyring took the password and the page let go of it.
        EXPECT_EQ(text(s, "#cloud-keyring"), kept);
        EXPECT_EQ(s.value("document.querySelector('#cloud-password').value"), "");
        EXPECT_EQ(s.value("document.querySelector('#cloud-forget').hidden"), false);
        EXPECT_EQ(keyringEntry(*bus, origin(*dav)), password);
        EXPECT_EQ(s.shell.stop(), 0);
        EXPECT_EQ(s.shell.stderrText().find(password), std::string::npos);
    }
    fs::remove(dav->root() / "backup" / "astronaut_edit.jpg");

    // The next run backs up with the remembered password: the page only names the user.
    EditorSession s;
    s.home = home;
    startEditor(s, -60);
    ASSERT_TRUE(recordCallbacks(s));
    EXPECT_EQ(s.value("document.querySelector('#cloud-address').value"), dav->url("/backup"));
    ASSERT_TRUE(s.waitUntil("document.querySelector('#cloud-keyring').textContent == " +
                            JsonValue(kept).dump()))
        << text(s, "#cloud-keyring");
    EXPECT_EQ(s.value("document.querySelector('#cloud-password').value"), "");
    EXPECT_EQ(s.value("document.querySelector('#cloud-password').placeholder"), "已记住");
    ASSERT_TRUE(s.click("#cloud-backup"));
    ASSERT_TRUE(backedUp(s)) << text(s, "#cloud-status");
    auto backup = decodeFile(dav->root() / "backup" / "astronaut_edit.jpg");
    ASSERT_EQ(backup.width, 512);
    EXPECT_LT(meanLevel(backup), meanLevel(decodeFile(astronaut)) - 15);

    // Nothing the page was handed, kept or shows holds the password or its credentials.
    auto heard = s.value("window.__heard.join('\\n')");
    ASSERT_TRUE(heard.is_string());
    EXPECT_NE(heard.get<std::string>().find(R"(["cloud",{"body")"), std::string::npos)
        << heard.get<std::string>();
    auto page = s.value("document.documentElement.outerHTML + JSON.stringify(localStorage)")
                    .get<std::string>();
    for (const std::string& secret : {password, Base64::encode(user + ":" + password)}) {
        EXPECT_EQ(heard.get<std::string>().find(secret), std::string::npos);
        EXPECT_EQ(page.find(secret), std::string::npos);
    }

    // Another host gets nothing: the page sees no password kept for it, and a request that asks
    // for the remembered one reaches that host without credentials.
    auto echo = test::ServerProcess::python();
    ASSERT_TRUE(echo);
    ASSERT_TRUE(fill(s, "#cloud-address", echo->url("/dav/")));
    ASSERT_TRUE(s.waitUntil("document.querySelector('#cloud-keyring').textContent == ''"))
        << text(s, "#cloud-keyring");
    EXPECT_EQ(s.value("document.querySelector('#cloud-forget').hidden"), true);
    auto asked = s.shell.callAsync(R"(
  const answer = new Promise((resolve) => {
    const original = window.__lumoCloudResult;
    window.__lumoCloudResult = (id, ok, status, body) => {
      if (id !== "elsewhere") return original(id, ok, status, body);
      window.__lumoCloudResult = original;
      resolve(JSON.parse(atob(body)).headers);
    };
  });
  await window.webkit.messageHandlers.lumo.postMessage({op: "cloud", id: "elsewhere", method: "GET",
    url: )" + JsonValue(echo->url("/echo")).dump() +
                                   R"(, rememberedUser: )" + JsonValue(user).dump() + R"(});
  return await answer;)");
    ASSERT_TRUE(asked.ok()) << *asked.error;
    ASSERT_TRUE(asked.value && asked.value->is_array()) << asked.value->dump();
    for (const auto& header : *asked.value) {
        EXPECT_NE(header[0], "Authorization") << header.dump();
    }
    EXPECT_NE(asked.value->dump().find("Lumo/1.0"), std::string::npos);

    // Forgetting removes it from the keyring; the next backup has no password to send.
    ASSERT_TRUE(fill(s, "#cloud-address", dav->url("/backup")));
    ASSERT_TRUE(s.waitUntil("!document.querySelector('#cloud-forget').hidden"));
    ASSERT_TRUE(s.click("#cloud-forget"));
    ASSERT_TRUE(
        s.waitUntil("document.querySelector('#cloud-keyring').textContent == '已忘记记住的密码。'"))
        << text(s, "#cloud-keyring");
    EXPECT_EQ(keyringEntry(*bus, origin(*dav)), "<none>");
    EXPECT_EQ(s.value("document.querySelector('#cloud-forget').hidden"), true);
    ASSERT_TRUE(s.click("#cloud-backup"));
    ASSERT_TRUE(
        s.waitUntil("document.querySelector('#cloud-status').textContent.indexOf('401') >= 0"))
        << text(s, "#cloud-status");
    EXPECT_EQ(s.shell.stderrText().find(password), std::string::npos);
}

TEST_F(CloudKeyringE2E, WithoutAKeyringThePageSaysThePasswordCannotBeRemembered) {
    bus->stopKeyring();
    EditorSession s;
    startEditor(s);
    ASSERT_TRUE(fill(s, "#cloud-address", dav->url("/backup")));
    ASSERT_TRUE(fill(s, "#cloud-user", user));
    const std::string unavailable =
        "这台电脑没有可用的系统密钥环，密码无法记住，只保留到程序关闭。";
    ASSERT_TRUE(s.waitUntil("document.querySelector('#cloud-keyring').textContent == " +
                            JsonValue(unavailable).dump()))
        << text(s, "#cloud-keyring");
    EXPECT_EQ(s.value("document.querySelector('#cloud-remember-password').disabled"), true);
    // The typed password still serves this run, and stays in the page only.
    ASSERT_TRUE(fill(s, "#cloud-password", password));
    ASSERT_TRUE(s.click("#cloud-backup"));
    ASSERT_TRUE(backedUp(s)) << text(s, "#cloud-status");
    EXPECT_EQ(s.value("document.querySelector('#cloud-password').value"), password);
    auto stored = s.value("JSON.stringify(localStorage)").get<std::string>();
    EXPECT_EQ(stored.find(password), std::string::npos);
}

TEST_F(CloudKeyringE2E, EnglishTextsUnderAnEnglishLocale) {
    bus->stopKeyring();
    EditorSession s;
    ASSERT_TRUE(s.start({{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                         {"LANG", "en_US.UTF-8"},
                         {"LC_ALL", "en_US.UTF-8"},
                         {"LANGUAGE", "en"}}))
        << s.shell.stderrText();
    ASSERT_TRUE(s.click("#open-cloud"));
    ASSERT_TRUE(fill(s, "#cloud-address", dav->url("/backup")));
    ASSERT_TRUE(fill(s, "#cloud-user", user));
    ASSERT_TRUE(s.waitUntil("document.querySelector('#cloud-keyring').textContent.indexOf("
                            "'No system keyring is available') == 0"))
        << text(s, "#cloud-keyring");
    EXPECT_EQ(text(s, "#cloud-remember-password-row"),
              "Remember the password (in the system keyring)");
}

} // namespace
} // namespace lumo::e2e
