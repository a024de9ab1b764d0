-- The link-management API (SHORTENER_API=on): API keys, tokens longer than four bytes, and the
-- facts of each link made through it. Every other database ignores the new tables; the wider
-- columns change nothing for the four-byte tokens already stored.
--
-- Tokens chosen by clients (aliases) have 1 to 64 bytes. BINARY(4) would refuse longer ones and
-- pad shorter ones with zero bytes, so the token columns become VARBINARY(64): every value stays
-- as it is and the unique key on redirects.newLink stays (it decides between racing inserts).
-- This is the one change of redirects a migration may make (scripts/lib/migrate.sh); it copies
-- the table, so see the operator note in deploy/migrations/README.md. Modifying a column to the
-- type it has already changes nothing, so the file can run twice.
ALTER TABLE redirects MODIFY COLUMN newLink VARBINARY(64) NOT NULL;
ALTER TABLE visits MODIFY COLUMN token VARBINARY(64) NOT NULL;
ALTER TABLE takedowns MODIFY COLUMN token VARBINARY(64) NOT NULL;

-- API keys: only the SHA-256 of each key is kept. Written by scripts/keys as the database's
-- administrator; the service's account only reads it.
CREATE TABLE IF NOT EXISTS api_keys (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(100) CHARACTER SET utf8mb4 NOT NULL,
  scope ENUM('create', 'manage', 'admin') NOT NULL,
  key_hash BINARY(32) NOT NULL,
  created_at DATETIME(6) NOT NULL,
  revoked_at DATETIME(6) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY name (name),
  UNIQUE KEY key_hash (key_hash)
) ENGINE=InnoDB;

-- The facts of a link made through the API, beside its row in redirects (never rewritten):
-- link_id is redirects.id, the order in which links were made (the key's own listing pages by
-- key_id, link_id). chosen: the client chose the token (an alias, or a token an import kept),
-- so the link is never handed to someone else who shortens the same long link. Times are UTC.
CREATE TABLE IF NOT EXISTS link_facts (
  token VARBINARY(64) NOT NULL,
  link_id BIGINT UNSIGNED NOT NULL,
  created_at DATETIME(6) NOT NULL,
  key_id BIGINT UNSIGNED NULL,
  expires_at DATETIME(6) NULL,
  max_visits BIGINT UNSIGNED NULL,
  chosen BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (token),
  KEY key_link (key_id, link_id)
) ENGINE=InnoDB;
