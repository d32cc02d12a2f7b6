// Czech presentation of values: U+00A0 between thousands, a decimal comma, "Kč" for money and
// dates as "7. 3. 2025". The same rules as the program's answers, so a value reads alike in
// the chat and in the list of documents.

const NBSP = "\u00a0";

const MONEY_HINTS = ["amount", "price", "cena", "castka", "total", "vat_amount", "premium"];

const LABELS = {
  amount: "částka", vat_amount: "DPH", vat_rate: "sazba DPH", date: "datum", vendor: "obchodník",
  ico: "IČO", stk_date: "termín STK", odometer_km: "stav tachometru", spz: "SPZ",
  work_done: "provedené práce", valid_from: "platnost od", valid_to: "platnost do",
  control_date: "termín kontroly", notice_period: "výpovědní lhůta",
  contract_number: "číslo smlouvy", payment_method: "způsob platby", invoice_number: "číslo faktury",
  due_date: "splatnost", variable_symbol: "variabilní symbol", contract_type: "druh smlouvy",
  payment_period: "platební období", premium: "pojistné", doctor: "lékař", facility: "zařízení",
  specialty: "odbornost", diagnoza: "diagnóza", lek_davkovani: "léky a dávkování",
};

export function isMoney(name) {
  const lower = String(name).toLowerCase();
  return MONEY_HINTS.some((hint) => lower.includes(hint));
}

export function label(name) {
  return LABELS[name] || String(name).replaceAll("_", " ");
}

function group(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, NBSP);
}

export function fmtNumber(value, money = false) {
  const n = Number(value);
  if (!Number.isFinite(n)) return String(value);
  if (!money && Number.isInteger(n)) return (n < 0 ? "-" : "") + group(String(Math.abs(n)));
  let [whole, frac] = Math.abs(n).toFixed(2).split(".");
  let text = group(whole);
  if (!(money && frac === "00")) text += "," + frac;
  if (n < 0 && text.replace(/[0,\u00a0]/g, "") !== "") text = "-" + text;
  return money ? text + NBSP + "Kč" : text;
}

const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

export function fmtDate(text) {
  const m = ISO_DATE.exec(String(text));
  if (!m) return String(text);
  return `${Number(m[3])}. ${Number(m[2])}. ${m[1]}`;
}

// A timestamp of the program (UTC with an offset) in local time: "7. 3. 2025 14:05".
export function fmtDateTime(text) {
  if (!text) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  const time = String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  return `${d.getDate()}. ${d.getMonth() + 1}. ${d.getFullYear()} ${time}`;
}

export function fmtTime(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "";
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((v) => String(v).padStart(2, "0")).join(":");
}

// One extracted value as the user reads it.
export function fmtValue(name, value) {
  if (value === null || value === undefined || value === "") return "neuvedeno";
  if (typeof value === "number") return fmtNumber(value, isMoney(name));
  if (typeof value === "boolean") return value ? "ano" : "ne";
  if (typeof value === "string" && ISO_DATE.test(value)) return fmtDate(value);
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

export function fmtDecimal(value, digits) {
  const [whole, frac] = Math.abs(Number(value)).toFixed(digits).split(".");
  return (Number(value) < 0 ? "-" : "") + group(whole) + (frac ? "," + frac : "");
}

export function fmtBytes(bytes) {
  const n = Number(bytes) || 0;
  const units = [["GB", 2 ** 30], ["MB", 2 ** 20], ["kB", 2 ** 10]];
  for (const [unit, size] of units)
    if (n >= size) return fmtDecimal(n / size, 1) + NBSP + unit;
  return fmtNumber(n) + NBSP + "B";
}
