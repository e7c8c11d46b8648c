'use strict';
// A stand-in for the credit ledger with the same calls: it records them, keeps balances per
// codename, and refuses a debit that the balance cannot pay.

function fakeCredits({ pricing = { photo: 5 }, startBalance = 100 } = {}) {
  const balances = new Map();
  const calls = [];
  const keys = new Set();
  const balanceOf = (codename) => (balances.has(codename) ? balances.get(codename) : startBalance);
  return {
    calls,
    pricing: () => pricing,
    setBalance(codename, value) { balances.set(codename, value); },
    balanceOf,
    debit(codename, reason, amount, meta) {
      calls.push({ op: 'debit', codename, reason, amount, meta });
      const balance = balanceOf(codename);
      if (balance < amount) return { ok: false, balance };
      balances.set(codename, balance - amount);
      return { ok: true, entry: { reason, delta: -amount, meta }, balance: balance - amount };
    },
    credit(codename, reason, amount, meta, idempotencyKey) {
      calls.push({ op: 'credit', codename, reason, amount, meta, idempotencyKey });
      if (keys.has(idempotencyKey)) return { ok: true, duplicate: true, balance: balanceOf(codename) };
      keys.add(idempotencyKey);
      balances.set(codename, balanceOf(codename) + amount);
      return { ok: true, entry: { reason, delta: amount, meta }, balance: balanceOf(codename), duplicate: false };
    },
  };
}

module.exports = { fakeCredits };
