-- Visit counts per short link, per day (UTC) and per writer slot. Written only while the
-- service runs with SHORTENER_VISITS=on; every other database ignores the table.
--
-- Each service process picks a random slot (0 to 63) at start-up and adds its counts to its
-- own rows with one multi-row INSERT ... ON DUPLICATE KEY UPDATE every few seconds, so two
-- instances (or two Galera nodes taking their writes) rarely add to the same row at once and
-- never wait for each other's row locks on a busy link. A link's count is the sum over its
-- slots. token matches redirects.newLink; redirects itself is never touched.
CREATE TABLE IF NOT EXISTS visits (
  token BINARY(4) NOT NULL,
  day DATE NOT NULL,
  slot TINYINT UNSIGNED NOT NULL,
  visits BIGINT UNSIGNED NOT NULL DEFAULT 0,
  bot_visits BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (token, day, slot)
) ENGINE=InnoDB;
