-- Short links taken down by an operator. Read only while the service runs with
-- SHORTENER_TAKEDOWNS=on; every other database ignores the table.
--
-- A taken-down token keeps its row in redirects (so it is never drawn again, and lifting the
-- takedown brings it back as it was); this table only says that it no longer redirects and
-- why. token matches redirects.newLink (BINARY(4)); the redirect reads both in one statement
-- (a join on this primary key). domain is set on the rows of a domain takedown, so they can be
-- listed or lifted together; NULL for a single one. reason is shown on the notice page.
CREATE TABLE IF NOT EXISTS takedowns (
  token BINARY(4) NOT NULL,
  reason VARCHAR(500) CHARACTER SET utf8mb4 NOT NULL,
  domain VARCHAR(253) CHARACTER SET ascii NULL,
  created_at DATETIME(6) NOT NULL,
  PRIMARY KEY (token),
  KEY domain (domain)
) ENGINE=InnoDB;
