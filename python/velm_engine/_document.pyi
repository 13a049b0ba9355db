from velm_engine._pydocument import Document as Document
