/*
 * Turns the command-line arguments into an Invocation and carries it out, returning an exit code.
 * parse_command_line checks option names, option values and operand counts against the commands()
 * table, so the cmd_ handlers can index operands without checking again. run_invocation prints
 * help, version and usage errors itself and sends a command through run_command to its handler.
 * Handlers that need the account create a Session, which waits on the calling thread for each
 * service coroutine. Apart from a credential store timeout, which ends the process in
 * Session::run, failures travel as exceptions back to run_invocation, which prints them on stderr.
 */
#include "orlenza/cli.hpp"

#include <fmt/format.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "desktop_agent/account.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/overview.hpp"
#include "desktop_agent/web_client.hpp"
#include "net/run_blocking.hpp"
#include "orlenza/device.hpp"
#include "orlenza/pairing.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"
#include "platform/terminal.hpp"

namespace orlenza {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using desktop_agent::AccountService;
using desktop_agent::AppConfig;

namespace {

// ---- what the commands are

enum class Arg { none, optional_value };
struct OptionSpec {
  std::string_view name;
  Arg arg;
};
// One row feeds the parser (operand limits, options), the help texts and the usage errors. The
// views own nothing, so they must point to text that outlives the table, such as string literals.
struct CommandEntry {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  std::string_view details;
  std::size_t min_operands;
  std::size_t max_operands;
  std::vector<OptionSpec> options;
};

// Built on the first call and not changed afterwards, which keeps the pointers handed out by
// find_command valid. A new row also needs an entry of the same name in run_command, and its usage
// must begin with "orlenza ", which program_help cuts off by length.
const std::vector<CommandEntry>& commands() {
  static const std::vector<CommandEntry> table{
      {"login",
       "orlenza login [JMÉNO] [--password-stdin]",
       "přihlásí se k webu Zentadok",
       "Bez jména se na ně zeptá. Heslo se zadává bez zobrazení na terminálu;\n"
       "  --password-stdin   přečte heslo z prvního řádku standardního vstupu (pro skripty).\n"
       "Uloží se jen přihlašovací token, nikdy heslo.",
       0,
       1,
       {{"password-stdin", Arg::none}}},
      {"logout",
       "orlenza logout",
       "odhlásí se od webu",
       "Smaže uložený přihlašovací token.",
       0,
       0,
       {}},
      {"pair",
       "orlenza pair KÓD",
       "propojí počítač s webovým účtem párovacím kódem",
       "KÓD je osm písmen a číslic z webu (např. ABCD-EF23); pomlčky a mezery nevadí.",
       1,
       1,
       {}},
      {"connect-ollama",
       "orlenza connect-ollama URL [--key[=KLÍČ] | --key-stdin]",
       "použije sdílenou Ollamu v domácí síti",
       "URL musí být v domácí síti (např. http://192.168.1.10:11435).\n"
       "  --key              zeptá se na klíč serveru bez zobrazení (také bez volby)\n"
       "  --key=KLÍČ         klíč přímo (zůstane vidět v historii příkazů)\n"
       "  --key-stdin        přečte klíč z prvního řádku standardního vstupu\n"
       "Nastavení se uloží, i když server právě neodpovídá; příkaz řekne, zda odpověděl.",
       1,
       1,
       {{"key", Arg::optional_value}, {"key-stdin", Arg::none}}},
      {"local-ollama",
       "orlenza local-ollama",
       "použije Ollamu na tomto počítači",
       "Vrátí adresu Ollamy na http://localhost:11434 a smaže klíč sdíleného serveru.",
       0,
       0,
       {}},
      {"status",
       "orlenza status [--json]",
       "ukáže nastavení, Ollamu a čekající doklady",
       "Bez tajných údajů. Řekne také, zda pro tuto složku agenta běží Orlenza.\n"
       "  --json             totéž jako JSON",
       0,
       0,
       {{"json", Arg::none}}},
      {"url",
       "orlenza url",
       "vypíše adresu běžící Orlenzy i s tokenem",
       "Adresa platí, dokud Orlenza běží; kdo ji zná, může Orlenzu ovládat.",
       0,
       0,
       {}},
      {"open", "orlenza open", "otevře běžící Orlenzu ve výchozím prohlížeči", "", 0, 0, {}},
  };
  return table;
}

// Returns null for an unknown name, and for the empty one of an Invocation without a command;
// run_invocation then falls back to the general help.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

std::string program_help() {
  std::string text =
      "Použití: orlenza [--no-window] [--check-formats]\n"
      "        orlenza PŘÍKAZ [VOLBY]\n"
      "\n"
      "Bez příkazu spustí Orlenzu: s oknem, nebo s --no-window bez okna (na serveru).\n"
      "\n"
      "Příkazy:\n";
  for (const auto& c : commands()) {
    std::string left(c.usage.substr(std::string_view("orlenza ").size()));
    // Only the part before the first bracketed piece is listed: "orlenza pair KÓD" gives "pair
    // KÓD", and "orlenza login [JMÉNO] [--password-stdin]" gives "login".
    left = left.substr(0, left.find(" ["));
    // Width is counted in characters, since "KÓD" takes four bytes in UTF-8 and byte counts would
    // shift the column. "pair KÓD" has 8 characters and gets 12 spaces; a text of 20 or more still
    // gets one.
    const std::size_t width = base::text::length(left);
    text +=
        "  " + left + std::string(width < 20 ? 20 - width : 1, ' ') + std::string(c.summary) + "\n";
  }
  text +=
      "\n"
      "Volby:\n"
      "  --no-window         běží bez okna a bez ikony v liště\n"
      "  --check-formats     ověří čtení HEIC a PDF a skončí\n"
      "  --version           vypíše verzi\n"
      "  -h, --help          tato nápověda; orlenza PŘÍKAZ --help ukáže nápovědu k příkazu\n"
      "\n"
      "Složka agenta: proměnná ZENTADOK_AGENT_HOME, jinak ~/.zentadok_agent.\n"
      "Návratové kódy: 0 hotovo, 1 selhalo, 2 chybné použití.\n";
  return text;
}

std::string command_help(const CommandEntry& c) {
  // Every summary begins with an ASCII letter.
  std::string summary(c.summary);
  // The shift is right only for 'a' to 'z', turning "přihlásí" into "Přihlásí", so the summary of
  // a new command has to start with a lower-case letter.
  summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
  std::string text = "Použití: " + std::string(c.usage) + "\n\n" + summary + ".\n";
  if (!c.details.empty()) text += std::string(c.details) + "\n";
  return text;
}

Invocation usage_error(std::string message, std::string command = {}) {
  Invocation inv;
  inv.kind = Invocation::Kind::usage_error;
  inv.error = std::move(message);
  inv.command = std::move(command);
  return inv;
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

// Text from outside (the web service, the model server, the settings and agents files, the
// command line itself) on the terminal: one line without control characters, cut so that a
// huge answer cannot flood it.
constexpr std::size_t MAX_SHOWN = 300;
std::string shown(std::string_view text) { return base::text::terminal_line(text, MAX_SHOWN); }

// JSON for the terminal: the same value, with every character a terminal could act on written
// as a \u escape. The writer has escaped the C0 controls in texts already; the ones left are the
// layout's line breaks.
std::string json_for_terminal(const std::string& text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t cp = base::text::next_code_point(text, pos);
    if (cp >= 0x20 && base::text::is_terminal_control(cp))
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    else
      out.append(text, at, pos - at);
  }
  return out;
}

// An option as an error names it: without its value, which may be a password.
std::string option_name(const std::string& arg) { return shown(arg.substr(0, arg.find('='))); }

// ---- running a command

class UserError : public base::Error {
 public:
  using base::Error::Error;
};

// One private event loop per command, the account service on a small pool of its own.
struct Session {
  // The pool stands before the account because members are initialised in order and the settings
  // source takes its executor. Destruction runs the other way, after the destructor body has
  // joined the pool, so work still queued there finishes while this session holds the account.
  asio::thread_pool pool{2};
  fs::path home = desktop_agent::agent_home();
  std::shared_ptr<AccountService> account =
      std::make_shared<AccountService>(desktop_agent::AccountOptions{
          .settings = std::make_shared<desktop_agent::SettingsSource>(
              desktop_agent::SettingsOptions{.tokens = desktop_agent::default_token_store(),
                                             .workers = pool.get_executor()})});
  ~Session() { pool.join(); }

  // Blocks until the task is done and gives back its result; exceptions other than the timeout
  // pass through to the handler. Each call has its own event loop, so a handler may call it
  // several times in a row.
  template <class T>
  T run(asio::awaitable<T> task) {
    try {
      return net::run_blocking(std::move(task));
    } catch (const desktop_agent::CredentialStoreTimeout& e) {
      // The hung call still holds a pool thread, and joining it would hang the command too.
      std::cerr << e.what() << std::endl;
      // _Exit runs no destructors and flushes no streams: that skips the join in ~Session, and
      // makes this flush necessary for output already written to std::cout.
      std::cout.flush();
      std::_Exit(EXIT_FAILED);
    }
  }
};

// The first line of standard input, without its line end.
std::string read_stdin_line(std::string_view what) {
  // getline drops only the "\n", so a line with Windows line ends, "abc\r\n", still ends in "\r".
  // Spaces are kept, since they may belong to a password or key. An empty line is returned as it
  // is and left to check_length.
  std::string line;
  if (!std::getline(std::cin, line)) throw UserError(std::string(what) + " chybí na vstupu.");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ask_hidden(const std::string& prompt, std::string_view what,
                       std::string_view stdin_option) {
  // Without a terminal there is nobody to ask and no echo to switch off, so the error names the
  // option to use instead of reading the secret from a pipe unasked.
  if (!platform::stdin_is_terminal())
    throw UserError(std::string(what) + " zadejte na terminálu, nebo na standardní vstup s " +
                    std::string(stdin_option) + ".");
  auto line = platform::read_hidden_line(prompt);
  if (!line) throw UserError("Nic nebylo zadáno.");
  return *line;
}

// The local API's length rules for the same values, in characters.
void check_length(const std::string& value, std::size_t min, std::size_t max,
                  std::string_view what) {
  const std::size_t n = base::text::length(value);
  if (n < min || n > max)
    throw UserError(std::string(what) + " musí mít " + std::to_string(min) + " až " +
                    std::to_string(max) + " znaků.");
}

// Wakes the engine of an instance running for this agent home, so that a change takes
// effect at once rather than after its pause.
void wake_running_instance(const fs::path& home) {
  // Called after the change has been made; when no instance takes the signal nothing is printed,
  // and the command still succeeds.
  if (platform::signal_instance(home, platform::InstanceMessage::wake))
    std::cout << "Běžící Orlenza změnu použije hned." << std::endl;
}

int cmd_login(const Invocation& inv) {
  std::string username;
  if (!inv.operands.empty()) {
    username = inv.operands[0];
  } else {
    // With --password-stdin the first line of the input is the password, so the name has to come
    // as an operand; asking for it would swallow that line.
    if (!platform::stdin_is_terminal() || inv.options.contains("password-stdin"))
      throw UserError("Zadejte uživatelské jméno: orlenza login JMÉNO.");
    std::cerr << "Uživatelské jméno: " << std::flush;
    if (!std::getline(std::cin, username)) throw UserError("Uživatelské jméno nebylo zadáno.");
  }
  check_length(username, 1, 200, "Uživatelské jméno");
  std::string password = inv.options.contains("password-stdin")
                             ? read_stdin_line("Heslo")
                             : ask_hidden("Heslo: ", "Heslo", "--password-stdin");
  check_length(password, 1, 500, "Heslo");

  // Created only once both inputs have passed, so a refused name or password starts no pool
  // threads and no account service.
  Session s;
  desktop_agent::LoginOutcome outcome;
  try {
    outcome = s.run(s.account->login(std::move(username), std::move(password)));
  } catch (const desktop_agent::AuthExpired&) {
    // During a login this error is taken to mean that the credentials were turned down, so its own
    // text is replaced; other errors go on to run_invocation.
    throw UserError("Nesprávné uživatelské jméno nebo heslo.");
  }
  std::cout << "Přihlášen jako " << shown(outcome.username) << "." << std::endl;
  wake_running_instance(s.home);
  return EXIT_DONE;
}

int cmd_logout(const Invocation&) {
  Session s;
  s.run(s.account->logout());
  std::cout << "Odhlášeno." << std::endl;
  return EXIT_DONE;
}

int cmd_pair(const Invocation& inv) {
  // The operand exists because the table demands exactly one. The limit counts the code as typed,
  // dashes and spaces included: "ABCD-EF23" is 9 characters.
  check_length(inv.operands[0], 1, 30, "Párovací kód");
  Session s;
  PairOutcome outcome = s.run(pair_device(s.account, s.pool.get_executor(), inv.operands[0]));
  std::cout << "Propojeno přes párovací kód jako "
            << (outcome.username.empty() ? std::string("uživatel") : shown(outcome.username)) << "."
            << std::endl;
  wake_running_instance(s.home);
  return EXIT_DONE;
}

int cmd_connect_ollama(const Invocation& inv) {
  const std::string& url = inv.operands[0];
  if (base::text::length(url) > 300) throw UserError("Adresa může mít nejvýš 300 znaků.");
  // A wrong address is told before the key is asked for.
  desktop_agent::check_shared_ollama_address(url);
  std::string key;
  // Three sources, tried in this order: standard input, the value in --key=KLÍČ, then the hidden
  // prompt. A bare --key is stored without a value and so leads to the prompt, while "--key="
  // holds an empty text that check_length refuses.
  auto given = inv.options.find("key");
  if (inv.options.contains("key-stdin"))
    key = read_stdin_line("Klíč");
  else if (given != inv.options.end() && given->second)
    key = *given->second;
  else
    key = ask_hidden("Klíč serveru Ollama: ", "Klíč", "--key-stdin");
  check_length(key, 1, 300, "Klíč");

  Session s;
  auto outcome = s.run(s.account->connect_ollama(url, std::move(key)));
  std::cout << "Sdílená Ollama nastavena (" << shown(base::text::trim(url)) << ")." << std::endl;
  // An unreachable server is not a failure: the setting is kept for later, and the exit code stays
  // EXIT_DONE.
  if (outcome.reachable)
    std::cout << "Server odpovídá." << std::endl;
  else
    std::cout << "Server zatím neodpovídá"
              << (outcome.message.is_string() ? ": " + shown(outcome.message.get_string())
                                              : std::string("."))
              << std::endl;
  wake_running_instance(s.home);
  return EXIT_DONE;
}

int cmd_local_ollama(const Invocation&) {
  Session s;
  s.run(s.account->use_local_ollama());
  std::cout << "Použije se Ollama na tomto počítači." << std::endl;
  wake_running_instance(s.home);
  return EXIT_DONE;
}

std::string text_or(const json::value& v, std::string_view fallback) {
  // Null or another kind gives the fallback, which is printed unfiltered because it comes from
  // this code; text from the value goes through shown.
  return v.is_string() ? shown(v.get_string()) : std::string(fallback);
}

int cmd_status(const Invocation& inv) {
  Session s;
  // The settings are loaded once, and the same cfg serves the Ollama check, the agent rows and the
  // printed settings, so the parts of the report agree.
  AppConfig cfg = s.run(s.account->settings().load());
  json::object ollama = s.run(s.account->detect_ollama(true, cfg));
  const desktop_agent::Overview overview(
      [] { return desktop_agent::load_agents(); },
      [](const fs::path& folder) { return desktop_agent::count_documents(folder); });
  json::array agents = desktop_agent::to_json(overview.agent_rows(cfg));
  const bool running = platform::instance_running(s.home);
  json::object settings = desktop_agent::public_settings(cfg).to_json();

  if (inv.options.contains("json")) {
    json::object out{
        {"settings", settings}, {"ollama", ollama}, {"agents", agents}, {"running", running}};
    // Escaping works on the finished text, not on the values, so a reader of the JSON decodes the
    // same strings as before.
    std::cout << json_for_terminal(base::json_io::write(out, base::json_io::FILE_2)) << std::endl;
    return EXIT_DONE;
  }
  // at() throws for a missing key and ends the command with an error, whereas a value that is no
  // string comes out as empty text.
  auto text = [&](std::string_view key) { return text_or(settings.at(key), ""); };
  std::cout << "Web: " << text("server_url") << " — "
            << (settings.at("logged_in").as_bool() ? "přihlášen jako " + text("username")
                                                   : std::string("nepřihlášen"))
            << "\n";
  std::cout << "Složka dokladů: " << text("base_folder") << "\n";
  std::cout << "Kontrola každých " << settings.at("poll_seconds").as_int64()
            << " s, největší stahovaný soubor " << settings.at("max_download_mb").as_int64()
            << " MB\n";
  std::cout << "Model: " << (text("model").empty() ? "automatická volba" : text("model")) << "\n";
  std::cout << "Ollama: " << text("ollama_url") << " ("
            << (text("ollama_mode") == "local" ? "tento počítač" : "domácí síť")
            << (settings.at("has_gateway_key").as_bool() ? ", s klíčem" : "") << ") — ";
  if (ollama.at("running").as_bool()) {
    std::string models;
    for (const auto& m : ollama.at("models").as_array())
      models += (models.empty() ? "" : ", ") + shown(m.as_string());
    std::cout << "běží, modely: " << (models.empty() ? "žádné" : models) << "\n";
  } else {
    std::cout << "neběží: " << text_or(ollama.at("message"), "bez odpovědi") << "\n";
  }
  std::string waiting;
  for (const auto& row : agents) {
    const auto& r = row.as_object();
    if (r.at("pending").as_int64() > 0)
      waiting += "  " + shown(r.at("name").as_string()) + ": " +
                 std::to_string(r.at("pending").as_int64()) + "\n";
  }
  std::cout << "Čekající doklady:" << (waiting.empty() ? " žádné\n" : "\n" + waiting);
  std::cout << "Orlenza: " << (running ? "běží" : "neběží") << std::endl;
  return EXIT_DONE;
}

// The running instance's start URL; a file without a running instance is a leftover.
std::string running_start_url() {
  const fs::path home = desktop_agent::agent_home();
  if (!platform::instance_running(home)) throw UserError("Orlenza pro tuto složku agenta neběží.");
  std::string url;
  try {
    // Trimming first lets the file end in a line break; whitespace left inside the address then
    // makes the check below fail. A file that cannot be read is taken as not yet written, hence
    // the advice to try again.
    url = base::text::trim(platform::read_file(start_url_path(home), 4096));
  } catch (const std::exception&) {
    throw UserError("Běžící Orlenza svou adresu zatím neuložila, zkuste to za chvíli.");
  }
  // Only what the launcher writes is handed on, never other text placed there.
  if (!url.starts_with("http://127.0.0.1:") || url.find("/#token=") == std::string::npos ||
      url.find_first_of(" \t\r\n") != std::string::npos)
    throw UserError("Soubor s adresou běžící Orlenzy je poškozený.");
  return url;
}

int cmd_url(const Invocation&) {
  std::cout << running_start_url() << std::endl;
  return EXIT_DONE;
}

int cmd_open(const Invocation&) {
  std::string url = running_start_url();
  if (platform::open_with_default_app(url) != platform::OpenResult::opened)
    throw UserError("Prohlížeč se nepodařilo otevřít; adresu vypíše orlenza url.");
  return EXIT_DONE;
}

int run_command(const Invocation& inv) {
  // The keys have to match the names in commands(): the parser accepts a command by that table,
  // and at() throws for a name missing here.
  static const std::map<std::string_view, int (*)(const Invocation&)> handlers{
      {"login", cmd_login},
      {"logout", cmd_logout},
      {"pair", cmd_pair},
      {"connect-ollama", cmd_connect_ollama},
      {"local-ollama", cmd_local_ollama},
      {"status", cmd_status},
      {"url", cmd_url},
      {"open", cmd_open},
  };
  return handlers.at(inv.command)(inv);
}

}  // namespace

Invocation parse_command_line(const std::vector<std::string>& args) {
  Invocation inv;
  std::size_t i = 0;
  // Options of the program itself, up to the command.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-")) break;
    if (is_help(a)) {
      inv.kind = Invocation::Kind::help;
    } else if (a == "--version") {
      // Help wins over version in either order, so "--help --version" and "--version --help" both
      // show help.
      if (inv.kind != Invocation::Kind::help) inv.kind = Invocation::Kind::version;
    } else if (a == "--check-formats") {
      inv.run.check_formats = true;
    } else if (a == "--no-window") {
      inv.run.no_window = true;
    } else {
      return usage_error("Neznámá volba: " + option_name(a));
    }
  }
  if (i == args.size()) return inv;
  // Program options only apply without a command, so "orlenza --no-window status" is refused
  // instead of the option being dropped silently.
  if (inv.kind != Invocation::Kind::run || inv.run.check_formats || inv.run.no_window)
    return usage_error("Volby programu nelze spojit s příkazem " + shown(args[i]) + ".");

  const CommandEntry* entry = find_command(args[i]);
  if (!entry) return usage_error("Neznámý příkaz: " + shown(args[i]));
  inv.kind = Invocation::Kind::command;
  inv.command = std::string(entry->name);
  bool operands_only = false;
  for (++i; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A single dash does not make an option here: "-abc" is an operand, and only "-h" is picked
    // out as help. After "--" everything is an operand, even "--help".
    if (operands_only || !a.starts_with("--") || a == "-") {
      if (!operands_only && is_help(a)) {
        // Returns before the operand counts are checked, so "orlenza pair -h" works without a
        // code.
        inv.kind = Invocation::Kind::help;
        return inv;
      }
      inv.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      operands_only = true;
      continue;
    }
    if (is_help(a)) {
      inv.kind = Invocation::Kind::help;
      return inv;
    }
    // Only the first '=' separates: "--key=a=b" has it at index 5, giving the name "key" (3
    // characters from index 2) and the value "a=b".
    const auto eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* option = nullptr;
    for (const auto& o : entry->options)
      if (o.name == name) option = &o;
    if (!option)
      return usage_error("Neznámá volba příkazu " + inv.command + ": " + option_name(a),
                         inv.command);
    if (eq != std::string::npos && option->arg == Arg::none)
      return usage_error("Volba --" + name + " nebere hodnotu.", inv.command);
    // No value and an empty value stay distinct: "--key" stores nullopt, "--key=" an empty string.
    // A repeated option overwrites the earlier one.
    inv.options[name] =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(a.substr(eq + 1));
  }
  if (inv.operands.size() < entry->min_operands)
    return usage_error("Příkazu " + inv.command + " chybí údaj.", inv.command);
  if (inv.operands.size() > entry->max_operands)
    return usage_error("Příkaz " + inv.command + " má příliš mnoho údajů.", inv.command);
  if (inv.options.contains("key") && inv.options.contains("key-stdin"))
    return usage_error("Zadejte klíč jen jedním způsobem: --key nebo --key-stdin.", inv.command);
  return inv;
}

int run_invocation(const Invocation& inv) {
  using Kind = Invocation::Kind;
  switch (inv.kind) {
    case Kind::help: {
      const CommandEntry* entry = find_command(inv.command);
      std::cout << (entry ? command_help(*entry) : program_help()) << std::flush;
      return EXIT_DONE;
    }
    case Kind::version:
      std::cout << APP_VERSION << std::endl;
      return EXIT_DONE;
    case Kind::usage_error: {
      const CommandEntry* entry = find_command(inv.command);
      std::cerr << inv.error << "\n"
                << (entry ? "Použití: " + std::string(entry->usage) + "\nNápověda: orlenza " +
                                inv.command + " --help"
                          : std::string("Nápověda: orlenza --help"))
                << std::endl;
      return EXIT_USAGE;
    }
    case Kind::run:
    case Kind::command:
      break;
  }
  try {
    // A handler that throws has already unwound its Session, and so joined the pool, when the
    // message is printed. The narrower types must stay first, since the first matching catch is
    // taken and UserError is also a base::Error.
    return run_command(inv);
  } catch (const UserError& e) {
    std::cerr << shown(e.what()) << std::endl;
  } catch (const base::Error& e) {
    // The rules' own Czech messages: the web service's (its detail is outside text), the
    // settings', pairing's.
    std::cerr << shown(e.what()) << std::endl;
  } catch (const std::exception& e) {
    // A full disk says so; anything else with its type and text, for a bug report.
    std::cerr << shown(base::disk_refusal_message(e).value_or("Neočekávaná chyba: " +
                                                              base::describe(e)))
              << std::endl;
  }
  return EXIT_FAILED;
}

}  // namespace orlenza
