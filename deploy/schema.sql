-- The tables of the link store. Applied by scripts/db to the database it selects (`pravink`);
-- every statement may run again on an existing database without changing its data.

-- One row per shortened link. oldLink keeps the submitted bytes exactly (a binary column: no
-- case folding, no trimming of trailing blanks, any bytes survive; MEDIUMBLOB so a link up to
-- the API's 1 MiB body fits). The lookup by long link is served by a prefix index, the rest of
-- the value being compared on the rows it finds. newLink is the 4-byte token; its unique key
-- turns a racing duplicate token into a failed insert.
CREATE TABLE IF NOT EXISTS redirects (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  oldLink MEDIUMBLOB NOT NULL,
  newLink BINARY(4) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY newLink (newLink),
  KEY oldLink (oldLink(255))
) ENGINE=InnoDB;

-- The number of saved links, kept in 16 counter rows ("slots") so that concurrent inserts
-- rarely wait for the same row lock, and read by summing 16 rows instead of counting the table.
CREATE TABLE IF NOT EXISTS TotalSavedSlots (
  slot TINYINT UNSIGNED NOT NULL,
  n BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (slot)
) ENGINE=InnoDB;

-- Seeds the slots once; slot 0 starts with the rows stored before the counter existed. Only
-- while there are no slots yet: counting a populated table on every start would hold up every
-- insert for as long as the scan takes.
INSERT INTO TotalSavedSlots (slot, n)
  SELECT 0, (SELECT COUNT(*) FROM redirects) FROM DUAL
  WHERE NOT EXISTS (SELECT 1 FROM TotalSavedSlots);
INSERT IGNORE INTO TotalSavedSlots (slot, n) VALUES
  (1, 0), (2, 0), (3, 0), (4, 0), (5, 0), (6, 0), (7, 0), (8, 0),
  (9, 0), (10, 0), (11, 0), (12, 0), (13, 0), (14, 0), (15, 0);

-- The slot is picked from the new token (random), so concurrent inserts spread over the slots.
-- Created only when missing, so that a restart never waits for the table's running inserts.
CREATE TRIGGER IF NOT EXISTS redirects_count AFTER INSERT ON redirects FOR EACH ROW
  UPDATE TotalSavedSlots SET n = n + 1 WHERE slot = CRC32(NEW.newLink) % 16;

-- Exactly one column and one row.
CREATE OR REPLACE VIEW TotalSaved AS
  SELECT CAST(COALESCE(SUM(n), 0) AS SIGNED) AS total FROM TotalSavedSlots;
