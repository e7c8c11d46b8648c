'use strict';
// Gift bubbles: the catalogue comes from the settings; `send_gift` names a kind, the sender pays
// its cost, the other people in the room share a part of it, and the room sees `gift_received`.
const crypto = require('node:crypto');

const EFFECTS = ['sparkle', 'burn', 'shimmer', 'royal', 'cosmos', 'quantum', 'beat', 'twinkle', 'launch', 'float'];
const MAX_KIND_CHARS = 64;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const shortText = (v, max) => typeof v === 'string' && v.trim() !== '' && v.length <= max;

// Reads `gifts` of the settings; a malformed catalogue stops the service at start with the reason.
function giftSettings(raw = {}) {
  const s = isObject(raw.gifts) ? raw.gifts : {};
  const source = s.catalog === undefined ? {} : s.catalog;
  if (!isObject(source)) throw new Error('settings: gifts.catalog must be an object keyed by gift kind');
  const catalog = new Map();
  for (const [kind, entry] of Object.entries(source)) {
    const where = `settings: gifts.catalog.${kind}`;
    if (!shortText(kind, MAX_KIND_CHARS)) throw new Error(`${where}: a gift kind is 1 to ${MAX_KIND_CHARS} characters`);
    if (!isObject(entry)) throw new Error(`${where} must be an object`);
    if (!shortText(entry.emoji, 16)) throw new Error(`${where}.emoji must be a short text`);
    if (!shortText(entry.name, 40)) throw new Error(`${where}.name must be a short text`);
    if (typeof entry.cost !== 'number' || !Number.isFinite(entry.cost) || entry.cost < 0) {
      throw new Error(`${where}.cost must be a number of TVC, 0 or more`);
    }
    const effect = entry.effect === undefined ? 'float' : entry.effect;
    if (!EFFECTS.includes(effect)) throw new Error(`${where}.effect must be one of ${EFFECTS.join(', ')}`);
    catalog.set(kind, { emoji: entry.emoji, name: entry.name, cost: entry.cost, effect });
  }
  const share = s.recipientShare === undefined ? 0.5 : s.recipientShare;
  if (typeof share !== 'number' || !(share >= 0 && share <= 1)) {
    throw new Error('settings: gifts.recipientShare must be a fraction from 0 to 1');
  }
  return { catalog, recipientShare: share };
}

// Whole hundredths of a TVC, rounded down, so the shares never add up to more than was paid.
const toCents = (tvc) => Math.floor(tvc * 100 + 1e-9) / 100;

function createGifts({ counters, credits = null, settings, log }) {
  const { catalog, recipientShare } = giftSettings(settings.raw);
  const catalogBody = { catalog: Object.fromEntries(catalog) };

  function refuse(socket, code, error) {
    socket.emit('gift_error', { code, error });
  }

  // The ledger may answer at once or with a promise; either way the gift waits for its answer.
  async function sendGift(socket, payload, room) {
    try {
      await giveGift(socket, payload, room);
    } catch (err) {
      log.error(`gifts: send_gift failed: ${err.stack || err}`);
      refuse(socket, 'internal_error', 'the service could not handle this gift');
    }
  }

  async function giveGift(socket, payload, room) {
    const roomId = socket.data.roomId;
    const identity = socket.data.identity;
    if (!roomId || !identity) return refuse(socket, 'not_in_room', 'join a room before sending gifts');
    const kind = isObject(payload) ? payload.kind : undefined;
    if (typeof kind !== 'string' || kind.length > MAX_KIND_CHARS || !catalog.has(kind)) {
      return refuse(socket, 'unknown_gift', 'unknown gift');
    }
    const gift = catalog.get(kind);
    const id = crypto.randomUUID();
    const others = (await room.members(roomId)).filter((m) => m.accountId !== identity.accountId);

    if (credits && gift.cost > 0) {
      const paid = await credits.debit(identity.codename, 'gift_send', gift.cost, {
        gift: kind,
        gift_name: gift.name,
        recipient: others.length ? others.map((m) => m.codename).join(', ') : null,
        room_id: roomId,
        gift_id: id,
      });
      if (!paid || !paid.ok) {
        const balance = paid && Number.isFinite(paid.balance) ? paid.balance : 0;
        return refuse(socket, 'insufficient_credits',
          `not enough TVC for ${gift.name} (${gift.cost} TVC, your balance is ${balance.toFixed(2)} TVC)`);
      }
      const each = others.length ? toCents((gift.cost * recipientShare) / others.length) : 0;
      if (each > 0) {
        for (const m of others) {
          try {
            await credits.credit(m.codename, 'gift_recv', each, { from: identity.codename, gift: kind, gift_id: id }, `gift:${id}:${m.accountId}`);
          } catch (err) {
            log.error(`gifts: crediting ${m.codename} for gift ${id} failed: ${err.stack || err}`);
          }
        }
      }
    }
    // the gift is paid: a count that fails is only logged, the gift is shown all the same
    try {
      await counters.add('gifts_sent');
    } catch (err) {
      log.error(`gifts: counting a gift failed: ${err.stack || err}`);
    }
    room.emit(roomId, 'gift_received', {
      id,
      sender: identity.codename,
      kind,
      emoji: gift.emoji,
      name: gift.name,
      cost: gift.cost,
      effect: gift.effect,
    });
  }

  return {
    handlers: { send_gift: sendGift },
    catalogBody,
    catalog,
  };
}

module.exports = { createGifts, giftSettings, EFFECTS };
